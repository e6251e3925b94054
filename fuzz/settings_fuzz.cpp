// The settings document's load path: the bytes as "config.json" loaded over
// fresh defaults, as at start. Oracles: a document that loads gives settings
// whose document form is writable; that written document loads again and
// gives the same document (a fixpoint), so a save never writes a document
// that the next start refuses or reads differently.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// The document's path: one file per process, in the temporary folder.
const std::string& DocPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/quillon-fuzz-settings-" + std::to_string(::getpid()) +
           ".json";
  }();
  return path;
}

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
  {
    std::FILE* f = std::fopen(DocPath().c_str(), "wb");
    Require(f != nullptr, "cannot write " + DocPath());
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  auto loaded = shared::LoadFromFile(DocPath(), "1.3.1", "fuzz", Env());
  if (!loaded) return 0;
  const std::string once = DocumentOf(**loaded);

  auto fresh = shared::NewSettings(DocPath(), "1.3.1", "fuzz", Env());
  Require(fresh.Ok(), "defaults");
  const helpers::Error e = (*fresh)->ValidateFile(once);
  Require(!e, "written document refused: " + e.Text());
  Require(DocumentOf(**fresh) == once, "written document loads differently");
  return 0;
}
