// The settings document's load path: the bytes as "config.json" loaded over
// fresh defaults, as at start. The bytes go to the loading step directly,
// not through a file: reading a regular file adds nothing to what the
// document's content can do, and a file per input made the run four times slower.
// Oracles: a document that loads gives settings whose document form is writable; that written document loads again and
// gives the same document (a fixpoint), so a save never writes a document
// that the next start refuses or reads differently.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "helpers/CommandRunner.hpp"
#include "helpers/Json.hpp"
#include "shared/Settings.hpp"

using fuzzsupport::Require;

namespace {

// No network tools while fuzzing: the MAC address stays empty.
class NoTools final : public helpers::CommandRunner {
 public:
  helpers::Result<helpers::CommandResult> Run(const helpers::Command&) override {
    return helpers::Error("no tools here");
  }
  helpers::Result<std::unique_ptr<helpers::StartedCommand>> Start(const helpers::Command&) override {
    return helpers::Error("no tools here");
  }
};

// Never written: the settings only carry the path.
constexpr const char* kDocPath = "/nonexistent/config.json";

shared::SettingsEnv Env() {
  static NoTools tools;
  shared::SettingsEnv env;
  env.Runner = &tools;
  return env;
}

std::string DocumentOf(const shared::Settings& s) {
  auto text = helpers::json::Encode(s.GetFile(), true);
  Require(text.Ok(), "loaded settings not writable: " + (text.Ok() ? std::string() : text.Err().Text()));
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto loaded = shared::NewSettings(kDocPath, "1.3.1", "fuzz", Env());
  Require(loaded.Ok(), "defaults");
  if ((*loaded)->ValidateFile(bytes)) return 0;
  const std::string once = DocumentOf(**loaded);

  auto fresh = shared::NewSettings(kDocPath, "1.3.1", "fuzz", Env());
  Require(fresh.Ok(), "defaults");
  const helpers::Error e = (*fresh)->ValidateFile(once);
  Require(!e, "written document refused: " + e.Text());
  Require(DocumentOf(**fresh) == once, "written document loads differently");
  return 0;
}
