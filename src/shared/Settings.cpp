#include "shared/Settings.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "dto/Validate.hpp"
#include "helpers/Log.hpp"
#include "helpers/Restart.hpp"
#include "helpers/Say.hpp"
#include "helpers/Timezone.hpp"
#include "helpers/networking/Network.hpp"

namespace shared {

namespace {

const helpers::Error& MissingDocument() {
  static const helpers::Error e("no such file or directory");
  return e;
}

// Why a save of the live settings to the document was not made: the document
// was replaced (or deleted) for the next start.
const helpers::Error& Sealed() {
  static const helpers::Error e("settings document was replaced; the live settings are saved no more");
  return e;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

helpers::Error NotRegular(const std::string& path, mode_t mode) {
  return helpers::Error("settings document " + path + " is " + KindOf(mode) + ", not a regular file");
}

// Reads a document. Only a regular file is read: a FIFO would block the
// start for ever and a device has no document to give. A link that leads
// nowhere is an error, not a missing document: defaults written through it
// would silently take the place of the user's settings.
helpers::Result<std::string> ReadWholeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    struct stat link {};
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return helpers::Error("settings document " + path + " is a symbolic link to " + target +
                            ", which leads to no file");
    }
    if (err == ENOENT) return helpers::Error("open " + path, MissingDocument());
    return helpers::Error("open " + path, helpers::Error(std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  // Non-blocking, should the name have become a FIFO since the look.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return helpers::Error("open " + path, MissingDocument());
    return helpers::Error("open " + path, helpers::Error(std::strerror(err)));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegular(path, st.st_mode);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return helpers::Error("read " + path, helpers::Error(std::strerror(err)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One fresh IV result per channel, its range the channel's sweep voltages
// divided by its effective resistance.
void RebuildIVData(const shared::Channels& channels, shared::IVData& iv) {
  iv.Clear();
  for (const auto& [rank, ch] : channels.All()) {
    const LoadedChannelUnit c = ch->Load();
    iv.AddChannel(rank, c.BiasVStart, c.BiasVStop, c.BiasVStep, c.ConvertFactor(), c.BiasSweepT);
  }
}

}  // namespace

// Builds aggregates; the only code that may call the private constructor.
struct SettingsFactory {
  static helpers::Result<std::shared_ptr<Settings>> New(const std::string& path, const std::string& version,
                                                        const std::string& commit, const SettingsEnv& env,
                                                        bool readMac) {
    auto temperature = NewTempSettings();
    if (!temperature) return temperature.Err();

    std::shared_ptr<Settings> s(new Settings(path, env));
    s->Temperature = std::move(*temperature);
    s->Backend = NewBackendSettings(version, commit);
    if (readMac) {
      helpers::CommandRunner& runner = env.Runner != nullptr ? *env.Runner : helpers::DefaultCommandRunner();
      // Any failure of the reading leaves the address empty; nothing to report.
      if (auto net = networking::GetNetworkSettings(runner)) s->Backend->SetMAC(net->MAC);
    }
    s->Frontend = std::make_shared<shared::Frontend>();
    s->AutoCool = std::make_shared<shared::AutoCool>();
    s->Plotting = NewPlotSettings();
    return s;
  }

  // The default system: microcontroller 1 and its twelve channels.
  static helpers::Result<std::shared_ptr<Settings>> Defaults(const std::string& path, const std::string& version,
                                                             const std::string& commit, const SettingsEnv& env,
                                                             bool readMac) {
    auto s = New(path, version, commit, env, readMac);
    if (!s) return s;
    Settings& st = **s;
    if (helpers::Error e = st.Mcus.AddMCU(1)) return e;
    for (std::uint8_t cu = 1; cu <= 12; ++cu) {
      if (helpers::Error e = st.Channels.AddChannel(1, cu)) return e;
    }
    RebuildIVData(st.Channels, st.IVData);
    st.Plotting->CameraPlot.SetChannelNumber(static_cast<std::uint32_t>(st.Channels.Size()));
    return s;
  }

  static helpers::Result<std::shared_ptr<Settings>> Load(const std::string& path, const std::string& version,
                                                         const std::string& commit, const SettingsEnv& env,
                                                         bool readMac) {
    auto s = New(path, version, commit, env, readMac);
    if (!s) return s;
    auto bytes = ReadWholeFile(path);
    if (!bytes) return bytes.Err();
    if (helpers::Error e = (*s)->ValidateFile(*bytes)) return e;
    return s;
  }
};

Settings::Settings(std::string filename, SettingsEnv env)
    : timer_(env.Clock), filename_(std::move(filename)), env_(std::move(env)) {}

Settings::~Settings() = default;

// ---------------------------------------------------------------- forms

dto::SettingsFile Settings::GetFile() const {
  dto::SettingsFile f;
  f.Backend = Backend->GetFile();
  f.AutoCool = AutoCool->GetConfig();
  f.Channels = Channels.GetFile();
  f.Frontend = Frontend->GetFile();
  f.Plotting = Plotting->GetConfig();
  f.Temperature = Temperature->GetFile();
  return f;
}

dto::Settings Settings::GetRequest(bool recording) const {
  dto::Settings r;
  r.Backend = Backend->GetRequest(recording);
  r.AutoCool = AutoCool->GetConfig();
  r.Channels = Channels.GetRequest();
  r.Frontend = Frontend->GetRequest();
  r.Mcus = Mcus.GetRequest();
  r.Plotting = Plotting->GetConfig();
  r.Temperature = Temperature->GetRequest();
  return r;
}

dto::Settings Settings::GetRequestKept(bool recording) const {
  dto::Settings r;
  // The members that change only when settings are applied are kept
  // encoded; the backend (its clock, the run flags), the microcontrollers
  // and the temperatures (both reported by the devices) are read each time.
  // A part that cannot be encoded goes in as its record, so that the write
  // of the form fails as it would without the kept encoding.
  const auto kept = [](auto& json, auto& record, const auto& result, const auto& read) {
    if (result) {
      json = *result;
    } else {
      record = read();
    }
  };
  r.Backend = Backend->GetRequest(recording);
  const auto autocool = [this] { return AutoCool->GetConfig(); };
  kept(r.AutoCoolJSON, r.AutoCool, kept_.AutoCool.Get(SectionChanges(), autocool), autocool);
  kept(r.ChannelsJSON, r.Channels, Channels.RequestJSON(), [this] { return Channels.GetRequest(); });
  const auto frontend = [this] { return Frontend->GetRequest(); };
  kept(r.FrontendJSON, r.Frontend, kept_.Frontend.Get(SectionChanges(), frontend), frontend);
  r.Mcus = Mcus.GetRequest();
  const auto plotting = [this] { return Plotting->GetConfig(); };
  kept(r.PlottingJSON, r.Plotting, kept_.Plotting.Get(SectionChanges(), plotting), plotting);
  r.Temperature = Temperature->GetRequest();
  return r;
}

helpers::Error Settings::ValidateRequest(std::string_view raw) {
  dto::SettingsPost post;
  if (helpers::Error e = helpers::json::DecodeText(raw, post)) return e;
  if (helpers::Error e = dto::CheckFields(dto::SettingsPostRules(post))) return e;
  return ParseRequest(post);
}

helpers::Error Settings::ValidateFile(std::string_view raw) {
  dto::SettingsFile file;
  if (helpers::Error e = helpers::json::DecodeText(raw, file)) return e;
  if (helpers::Error e = dto::CheckFields(dto::SettingsFileRules(file))) return e;
  return ParseFile(file);
}

helpers::Error Settings::ParseRequest(const dto::SettingsPost& in) {
  if (in.Backend) {
    if (helpers::Error e = Backend->ParseRequest(*in.Backend)) return e;
  }
  if (in.AutoCool) AutoCool->ParseConfig(*in.AutoCool);
  if (in.Channels) {
    if (helpers::Error e = Channels.ParseRequest(*in.Channels)) return e;
  }
  if (in.Frontend) Frontend->ParseRequest(*in.Frontend);
  if (in.Plotting) {
    if (helpers::Error e = Plotting->ParseRequest(*in.Plotting)) return e;
  }
  if (in.Temperature) {
    if (helpers::Error e = Temperature->ParseRequest(*in.Temperature)) return e;
  }
  return {};
}

helpers::Error Settings::ParseFile(const dto::SettingsFile& in) {
  if (in.Backend) {
    if (helpers::Error e = Backend->ParseFile(*in.Backend)) helpers::LogError(e.Text());
  }
  if (in.AutoCool) AutoCool->ParseConfig(*in.AutoCool);
  if (in.Channels) {
    Channels.Clear();
    Mcus.Clear();
    if (helpers::Error e = Channels.ParseFile(*in.Channels)) helpers::LogError(e.Text());
    Mcus.FromChannels(Channels);
    RebuildIVData(Channels, IVData);
    // The document's own camera grid, applied with "plotting" below, may then
    // replace the grid computed here.
    Plotting->CameraPlot.SetChannelNumber(static_cast<std::uint32_t>(Channels.Size()));
  }
  if (in.Frontend) Frontend->ParseFile(*in.Frontend);
  if (in.Plotting) Plotting->ParseFile(*in.Plotting);
  if (in.Temperature) {
    if (helpers::Error e = Temperature->ParseFile(*in.Temperature)) helpers::LogError(e.Text());
  }
  return {};
}

// ---------------------------------------------------------------- the document

void Settings::SetBeforeRenameHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(saveMu_);
  hook_ = std::move(hook);
}

helpers::Error Settings::writeForm(const std::string& path, const dto::SettingsFile& form, SaveOrder::Ticket ticket) {
  return SaveTempFile(path, form, [&](const std::function<helpers::Error()>& rename) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(saveMu_);
      hook = hook_;
    }
    if (hook) hook(path);
    return order_.Commit(path, ticket, rename);
  });
}

helpers::Error Settings::saveLive(const std::string& path, bool respectSeal) {
  dto::SettingsFile form;
  SaveOrder::Ticket ticket = 0;
  {
    // Snapshot and ticket in one step: a later ticket always carries a later snapshot.
    std::lock_guard lock(saveMu_);
    if (respectSeal && sealCount_ > 0 && path == filename_) return Sealed();
    form = GetFile();
    ticket = order_.Take();
  }
  return writeForm(path, form, ticket);
}

helpers::Error Settings::Save(const std::string& path) { return saveLive(path, true); }

void Settings::ApplyToFile() {
  {
    std::lock_guard lock(saveMu_);
    if (sealCount_ > 0) return;
  }
  std::weak_ptr<Settings> self = weak_from_this();
  timer_.Reset(kSaveDelay, [self] {
    if (auto s = self.lock()) s->debouncedSave();
  });
}

void Settings::debouncedSave() {
  helpers::Error e = saveLive(filename_, true);
  if (e && !e.Is(Sealed())) {
    helpers::Say("Error saving settings: " + e.Text());
    // Standard output may go nowhere: the log keeps which file and why.
    helpers::LogError("settings save failed", {{"file", filename_}, {"error", e.Text()}});
  }
}

std::pair<SaveOrder::Ticket, bool> Settings::seal() {
  SaveOrder::Ticket ticket = 0;
  {
    std::lock_guard lock(saveMu_);
    ++sealCount_;
    ticket = order_.Take();
  }
  // A save that fires after the seal finds it and writes nothing; one that
  // took its snapshot before has an older ticket and is dropped at its rename.
  const bool pending = timer_.Stop();
  return {ticket, pending};
}

void Settings::unseal(bool rearm) {
  {
    std::lock_guard lock(saveMu_);
    --sealCount_;
  }
  if (rearm) ApplyToFile();
}

helpers::Error Settings::replaceSealed(const dto::SettingsFile& form) {
  auto [ticket, pending] = seal();
  helpers::Error e = writeForm(filename_, form, ticket);
  if (e) unseal(pending);
  return e;
}

helpers::Error Settings::ReplaceFile(const dto::SettingsFile& form) { return replaceSealed(form); }

helpers::Error Settings::CreateRestore() { return saveLive(BackupPath(filename_), false); }

helpers::Error Settings::LoadRestore() {
  // Loading applies the backup's time zone to the process; put the live one
  // back when the restore does not go through.
  const std::string zone = helpers::GetTimezoneName();
  auto loaded = SettingsFactory::Load(BackupPath(filename_), Backend->GetVersion(), Backend->GetCommit(), env_,
                                      /*readMac=*/false);
  // The zone was in effect a moment ago, so setting it back cannot fail.
  if (!loaded) {
    (void)helpers::SetTimezone(zone);
    return loaded.Err();
  }
  if (helpers::Error e = replaceSealed((*loaded)->GetFile())) {
    (void)helpers::SetTimezone(zone);
    return e;
  }
  helpers::TriggerRestart();
  return {};
}

helpers::Error Settings::DeleteFile() {
  if (filename_.empty()) return helpers::Error("filename is nil");
  // Removing a linked document would remove the link and leave its target
  // holding the old settings; the next start would then write the defaults
  // in the link's place. The default document is written where the link
  // points instead, as a save writes, which is what that start would load.
  struct stat st {};
  if (::lstat(filename_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::stat(filename_.c_str(), &st) != 0) {
      return helpers::Error("remove " + filename_, helpers::Error(std::strerror(errno)));
    }
    auto defaults = SettingsFactory::Defaults(filename_, Backend->GetVersion(), Backend->GetCommit(), env_,
                                              /*readMac=*/false);
    if (!defaults) return defaults.Err();
    return replaceSealed((*defaults)->GetFile());
  }
  auto [ticket, pending] = seal();
  helpers::Error e = order_.Commit(filename_, ticket, [this]() -> helpers::Error {
    if (::unlink(filename_.c_str()) != 0)
      return helpers::Error("remove " + filename_, helpers::Error(std::strerror(errno)));
    return {};
  });
  if (e) unseal(pending);
  return e;
}

helpers::Error Settings::ValidateImportBytes(std::string_view raw) {
  dto::SettingsFile form;
  if (helpers::Error e = helpers::json::DecodeText(raw, form)) return e;
  if (helpers::Error e = dto::CheckFields(dto::SettingsFileRules(form))) return e;
  if (helpers::Error e = replaceSealed(form)) return e;
  helpers::DelayedRestart(1);
  return {};
}

// ---------------------------------------------------------------- construction and loading

helpers::Result<std::shared_ptr<Settings>> NewSettings(const std::string& path, const std::string& version,
                                                       const std::string& commit, const SettingsEnv& env) {
  return SettingsFactory::New(path, version, commit, env, /*readMac=*/true);
}

helpers::Result<std::shared_ptr<Settings>> DefaultConfig(const std::string& path, const std::string& version,
                                                         const std::string& commit, const SettingsEnv& env) {
  return SettingsFactory::Defaults(path, version, commit, env, /*readMac=*/true);
}

helpers::Result<std::shared_ptr<Settings>> LoadFromFile(const std::string& path, const std::string& version,
                                                        const std::string& commit, const SettingsEnv& env) {
  return SettingsFactory::Load(path, version, commit, env, /*readMac=*/true);
}

helpers::Result<std::shared_ptr<Settings>> InitConfig(const std::string& path, const std::string& version,
                                                      const std::string& commit, const SettingsEnv& env) {
  for (const std::string& stray : RemoveStrayTempFiles(path)) {
    helpers::LogInfo("Removed the temporary file of an interrupted settings save", {{"path", stray}});
  }
  auto loaded = LoadFromFile(path, version, commit, env);
  if (loaded) return loaded;
  if (!IsMissingDocument(loaded.Err())) return loaded.Err();

  auto defaults = DefaultConfig(path, version, commit, env);
  if (!defaults) return defaults.Err();
  if (helpers::Error e = (*defaults)->Save(path)) helpers::LogWarn("Failed to save default config: " + e.Text());
  return defaults;
}

bool IsMissingDocument(const helpers::Error& err) { return err.Is(MissingDocument()); }

std::string BackupPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  std::string_view stem = path;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) stem = path.substr(0, dot);
  return std::string(stem) + "_bak.json";
}

}  // namespace shared
