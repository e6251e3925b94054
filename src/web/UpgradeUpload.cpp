#include "web/UpgradeUpload.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string>

#include "helpers/Log.hpp"
#include "helpers/Paths.hpp"
#include "helpers/SafeGo.hpp"
#include "shared/AppContext.hpp"
#include "web/HttpServer.hpp"
#include "web/JsonReply.hpp"
#include "web/Multipart.hpp"

namespace web {

namespace {

bool Contains(std::string_view data, std::string_view sign) { return data.find(sign) != std::string_view::npos; }

void Answer(Context& c, unsigned status, std::string_view member, std::string_view text) {
  RespondMember(c, status, member, text);
}

}  // namespace

bool checkSignatures(std::string_view data) {
  const bool build = Contains(data, "OpenWrt") || Contains(data, "Hah!IdontNeedEFI");
  if (!build) return false;
  if (Contains(data, "EFI PART") || Contains(data, "hsqs") || Contains(data, "UBI#")) return true;
  return data.size() >= 512 && static_cast<unsigned char>(data[510]) == 0x55 &&
         static_cast<unsigned char>(data[511]) == 0xAA;
}

bool isValidGzipContent(std::string_view head) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  std::string out(kImageHeadSize, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  zs.avail_in = static_cast<uInt>(head.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  bool ok = true;
  while (zs.avail_out > 0) {
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the head ends inside the stream
    if (rc != Z_OK) {
      ok = false;
      break;
    }
    if (zs.avail_in == 0) break;
  }
  const std::size_t produced = zs.total_out;
  inflateEnd(&zs);
  if (!ok) return false;
  out.resize(produced);
  return checkSignatures(out);
}

bool isValidOpenWRT(std::string_view head) {
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F && static_cast<unsigned char>(head[1]) == 0x8B) {
    return isValidGzipContent(head);
  }
  if (head.size() < 2) return false;
  return checkSignatures(head);
}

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
    helpers::LogError("storing upgrade image", {{"error", e.Text()}});
    Answer(c, 500, "error", "Failed to save upgrade file.");
    return {};
  }
  const bool keepNoSettings = reset == "true" || reset == "1";
  std::shared_ptr<shared::Upgrader> upgrader = app.Upgrader;
  helpers::SafeGo("upgrade.StartUpgrade", [upgrader, claim, image, keepNoSettings]() mutable {
    if (helpers::Error e = upgrader->StartClaimed(std::move(claim), image, keepNoSettings)) {
      helpers::LogError("firmware upgrade failed", {{"error", e.Text()}});
    }
  });
  Answer(c, 200, "message", "Firmware validated, starting upgrade...");
  return {};
}

}  // namespace web
