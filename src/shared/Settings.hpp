#pragma once

// The live settings of the whole system: the five sections, the channel,
// microcontroller and IV-result maps, and the settings document "config.json"
// that holds their persistent part.
//
// Each section guards itself; the aggregate holds no lock over the sections,
// so an assembled form is not one consistent cut across them. The three maps
// are filled while a document loads, before any task or request uses them.
//
// Writing the document:
//  - ApplyToFile debounces: the live settings are saved 3 s after the last
//    request, on the timer's thread.
//  - Every write goes through a temporary file that is synced, closed and
//    renamed (SaveTempFile); a document that is a symbolic link is replaced
//    where it points, so the link stays; writes of one document land in the order their
//    snapshots were taken, an older snapshot that arrives late is dropped.
//  - Restore, import and a driver-setup change (ReplaceFile) write a document that is not the live
//    settings, and the reset to defaults deletes it (a link stays: the default document is written
//    where it points); each is followed by a restart. They cancel a pending save and seal the live
//    settings: no save of the live settings reaches the document afterwards, so the next process
//    starts from what they wrote. When such an operation fails, the seal is lifted again and a
//    cancelled save is re-armed.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dto/Settings.hpp"
#include "helpers/CommandRunner.hpp"
#include "helpers/Error.hpp"
#include "shared/AutoCool.hpp"
#include "shared/Backend.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Frontend.hpp"
#include "shared/IVData.hpp"
#include "shared/KeptJSON.hpp"
#include "shared/MicroControllerUnit.hpp"
#include "shared/PlotSettings.hpp"
#include "shared/SafeTimer.hpp"
#include "shared/SaveTempFile.hpp"
#include "shared/TemperatureSettings.hpp"

namespace shared {

// The outside services the settings use, injectable for tests.
struct SettingsEnv {
  // Runs the network tools that read the controller's MAC address at
  // construction. nullptr: helpers::DefaultCommandRunner(). Must outlive the settings.
  helpers::CommandRunner* Runner = nullptr;
  // Runs the debounced save on its timer thread. nullptr: helpers::SystemClock().
  std::shared_ptr<helpers::Clock> Clock;
};

class Settings : public std::enable_shared_from_this<Settings> {
 public:
  // The wait between the last save request and the save.
  static constexpr std::chrono::seconds kSaveDelay{3};

  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  std::shared_ptr<shared::Backend> Backend;                  // system section
  std::shared_ptr<shared::Frontend> Frontend;                // user-interface section
  std::shared_ptr<shared::PlotSettings> Plotting;            // plot section
  std::shared_ptr<shared::TemperatureSettings> Temperature;  // sensors, calibrations, histories
  std::shared_ptr<shared::AutoCool> AutoCool;                // cooldown section
  shared::MicroControllerUnits Mcus;                         // by McuId; never in the document
  shared::Channels Channels;                                 // by rank
  shared::IVData IVData;                                     // by rank; never in the document

  // ---- forms and their application

  // The document form: all six members from the sections' file forms.
  dto::SettingsFile GetFile() const;
  // The API read form; `recording` becomes the system section's "isRecording".
  dto::Settings GetRequest(bool recording) const;
  // The same form for writing, with the members that change only when
  // settings are applied ("autocool", "channels", "frontend", "plotting")
  // as encodings kept until they change; it writes the same bytes.
  dto::Settings GetRequestKept(bool recording) const;

  // "setSettings": decode into a fresh write form, check the declared field
  // rules, then ParseRequest. Decoding and rule failures change nothing.
  helpers::Error ValidateRequest(std::string_view raw);
  // The document load: decode into a fresh file form, check the rules, then ParseFile.
  helpers::Error ValidateFile(std::string_view raw);

  // Applies the sections present in the order backend, autocool, channels,
  // frontend, plotting, temperature ("mcus" never); the first failing
  // section's error is returned at once and what came before stays applied.
  helpers::Error ParseRequest(const dto::SettingsPost& in);
  // Applies the sections present in the same order. "channels" rebuilds the
  // channel, microcontroller and IV-result maps and sets the camera plot's
  // channel count. A failing section is logged at Error level and the next
  // one applied; the result is always success.
  helpers::Error ParseFile(const dto::SettingsFile& in);

  // ---- the document

  // The document's path.
  const std::string& GetFileName() const { return filename_; }
  // Writes the document form of the live settings to `path`. Once the
  // settings are sealed, a save to the document itself is refused.
  helpers::Error Save(const std::string& path);
  // Asks for a save of the document kSaveDelay after the last such request;
  // returns at once. Does nothing once the settings are sealed. A failed save
  // prints "Error saving settings: <error>" on standard output.
  void ApplyToFile();
  // Writes the document form to the backup document (BackupPath).
  helpers::Error CreateRestore();
  // Loads the backup document over fresh defaults, writes that (not the live
  // settings) as the document and triggers a restart. A missing or invalid
  // backup changes nothing and does not restart.
  helpers::Error LoadRestore();
  // Deletes the document (the reset to defaults restarts afterwards); a link stays and gets the
  // default document. "filename is nil" when the path is empty; a missing document is a failure.
  helpers::Error DeleteFile();
  // The settings upload: decodes the bytes as a document form and checks its
  // rules, writes that record (not the bytes) as the document, waits 1 s and
  // triggers a restart.
  helpers::Error ValidateImportBytes(std::string_view raw);
  // Writes `form` as the document, in place of the live settings, for the
  // next start (the driver-setup change; the caller then restarts).
  helpers::Error ReplaceFile(const dto::SettingsFile& form);

  // Test seam: called on the saving thread after a write of the document
  // (or its backup) has its snapshot and complete temporary file, just
  // before the rename is ordered. nullptr removes it.
  void SetBeforeRenameHook(std::function<void(const std::string& path)> hook);

 private:
  friend struct SettingsFactory;
  Settings(std::string filename, SettingsEnv env);

  // Writes the document form of the live settings to `path`; with
  // `respectSeal` nothing is written to the document once sealed.
  helpers::Error saveLive(const std::string& path, bool respectSeal);
  // Seals, writes `form` as the document; unseals when that fails.
  helpers::Error replaceSealed(const dto::SettingsFile& form);
  // Seals the live settings and cancels the pending save; returns the ticket
  // for the sealing operation and whether a save was pending.
  std::pair<SaveOrder::Ticket, bool> seal();
  void unseal(bool rearm);
  helpers::Error writeForm(const std::string& path, const dto::SettingsFile& form, SaveOrder::Ticket ticket);
  void debouncedSave();

  // The encoded API forms of the sections that change only when settings
  // are applied (SectionChanges).
  struct KeptForms {
    KeptJSON AutoCool, Frontend, Plotting;
  };
  KeptForms kept_;

  SafeTimer timer_;       // debounce timer of the save
  std::string filename_;  // path of the settings document
  SettingsEnv env_;

  mutable std::mutex saveMu_;  // makes snapshot + ticket one step; guards sealCount_ and hook_
  // Sealing operations begun and not failed; above 0 the live settings are
  // no longer saved to the document.
  int sealCount_ = 0;
  std::function<void(const std::string&)> hook_;
  SaveOrder order_;
};

// All sections with their defaults and empty maps; reads the controller's MAC
// address through the network tools (an unreadable address stays "").
helpers::Result<std::shared_ptr<Settings>> NewSettings(const std::string& path, const std::string& version,
                                                       const std::string& commit, const SettingsEnv& env = {});
// The default system: microcontroller 1 and channels (1, 1) to (1, 12) with
// their IV results, the camera grid computed for 12 channels.
helpers::Result<std::shared_ptr<Settings>> DefaultConfig(const std::string& path, const std::string& version,
                                                         const std::string& commit, const SettingsEnv& env = {});
// Defaults with the document at `path` applied over them. Reading and
// decoding failures (and violated rules) are returned; a failing section is
// only logged. A missing document fails with an error that IsMissingDocument
// recognises.
helpers::Result<std::shared_ptr<Settings>> LoadFromFile(const std::string& path, const std::string& version,
                                                        const std::string& commit, const SettingsEnv& env = {});
// The load at start-up: the document at `path`, or, when there is none, the
// default system, written as the document (a failure to write it is logged at
// Warn level and the defaults are returned all the same). Any other failure
// (unreadable, invalid JSON, a wrong type, a violated rule; a symbolic link
// that leads to no file; a FIFO, device, directory or socket in the
// document's place) is returned. First removes the temporary files that a
// save cut short by a kill left behind (RemoveStrayTempFiles).
helpers::Result<std::shared_ptr<Settings>> InitConfig(const std::string& path, const std::string& version,
                                                      const std::string& commit, const SettingsEnv& env = {});

// Whether `err` says the document does not exist.
bool IsMissingDocument(const helpers::Error& err);

// The backup document of `path`: the extension (from the last "." after the
// last "/") replaced by "_bak.json". "/x/config.json" and "/x/config" give
// "/x/config_bak.json"; "/x.d/config" gives "/x.d/config_bak.json".
std::string BackupPath(std::string_view path);

}  // namespace shared
