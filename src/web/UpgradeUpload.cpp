#include "web/UpgradeUpload.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/Paths.hpp"
#include "helpers/SafeGo.hpp"
#include "shared/AppContext.hpp"
#include "web/HttpServer.hpp"
#include "web/JsonReply.hpp"
#include "web/Multipart.hpp"

namespace web {

namespace {

void Answer(Context& c, unsigned status, std::string_view member, std::string_view text) {
  RespondMember(c, status, member, text);
}

}  // namespace

helpers::Error handleUpgradeUpload(Context& c, shared::AppContext& app, UploadedFile& file, std::string_view reset) {
  // The image in use must never be replaced while the installer reads it:
  // the manager is claimed before anything is stored, in the same step as
  // the check, and stays claimed into the installation (released on every
  // early answer below).
  shared::Upgrader::ClaimPtr claim = app.Upgrader ? app.Upgrader->TryBegin() : nullptr;
  if (!claim) {
    Answer(c, 409, "error", "upgrade already running");
    return {};
  }
  if (file.Fd() < 0) {
    Answer(c, 500, "error", "Failed to open uploaded file.");
    return {};
  }
  std::string head(kImageHeadSize, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(file.Fd(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      Answer(c, 400, "error", "File too small or unreadable");
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  if (!isValidOpenWRT(head)) {
    Answer(c, 400, "error", "Invalid firmware: Not a recognized OpenWrt image");
    return {};
  }
  // The upload already lies complete in a temporary file of the uploads
  // folder: it becomes the stored image by one rename.
  const std::string image = app.Paths->UPLOAD + "/upgrade.img.gz";
  if (helpers::Error e = file.StoreAs(image)) {
    helpers::LimitedError("storing upgrade image", {{"error", e.Text()}});
    Answer(c, 500, "error", "Failed to save upgrade file.");
    return {};
  }
  const bool keepNoSettings = reset == "true" || reset == "1";
  std::shared_ptr<shared::Upgrader> upgrader = app.Upgrader;
  helpers::SafeGo("upgrade.StartUpgrade", [upgrader, claim, image, keepNoSettings]() mutable {
    if (helpers::Error e = upgrader->StartClaimed(std::move(claim), image, keepNoSettings)) {
      helpers::LimitedError("firmware upgrade failed", {{"error", e.Text()}});
    }
  });
  Answer(c, 200, "message", "Firmware validated, starting upgrade...");
  return {};
}

}  // namespace web
