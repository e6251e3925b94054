/*
 * Registers the settings, settings-document, driver-setup and system handlers in a method table by
 * name; each handler maps optional JSON params and the app context to a MethodOutcome holding a
 * result, an error, both, or neither, plus optional PostHooks flags. Handlers that read params
 * first require an object and then read members through ObjectReader, wrapping any decode error in
 * a method-specific rpc error. The document-changing handlers (restore, defaults, driver setup,
 * reboot) end in a restart, either at once or, for reboot, through a Wait callback that delays the
 * reply.
 */
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dto/ChannelUnit.hpp"
#include "helpers/CommandRunner.hpp"
#include "helpers/DropCounters.hpp"
#include "helpers/Json.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/LogQuery.hpp"
#include "helpers/Paths.hpp"
#include "helpers/Restart.hpp"
#include "helpers/SafeGo.hpp"
#include "helpers/Say.hpp"
#include "helpers/Timezone.hpp"
#include "helpers/networking/Network.hpp"
#include "rpc/Error.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "web/MethodTable.hpp"
#include "web/SettingsSchema.hpp"

namespace web {

namespace {

using Params = std::optional<helpers::json::Value>;
using helpers::json::ObjectReader;

// The longest wait a "reboot" may ask for.
constexpr std::int64_t kMaxRebootDelaySeconds = 3600;

// A context without a recorder counts as not recording, so the getters that pass this on never
// dereference a null recorder.
bool Recording(shared::AppContext& ctx) { return ctx.Recorder && ctx.Recorder->IsRunning(); }

helpers::CommandRunner& Runner(shared::AppContext& ctx) {
  // Falls back to the process-wide default runner when the context carries none, so the network
  // handlers always have one to call.
  return ctx.Runner != nullptr ? *ctx.Runner : helpers::DefaultCommandRunner();
}

// A result with no error; hooks stay unset unless a handler asks for them.
MethodOutcome Result(rpc::Value v, std::optional<PostHooks> hooks = std::nullopt) {
  return MethodOutcome{std::move(v), std::nullopt, hooks};
}
MethodOutcome Failure(rpc::Error e) { return MethodOutcome{std::nullopt, std::move(e), std::nullopt}; }
MethodOutcome Nothing() { return {}; }

// Sets only the second PostHooks flag; setSettings sets both, which its own comment ties to
// notifying and saving.
constexpr PostHooks kSave{false, true};

// {"value": text}, the shape of the serial-number methods' results.
struct ValueText {
  std::string Value;
};
void WriteValue(helpers::json::Writer& w, const ValueText& v) {
  w.BeginObject();
  w.Member("value", v.Value);
  w.EndObject();
}

// ---------------------------------------------------------------- settings

MethodOutcome handleGetSettings(const Params&, shared::AppContext& ctx) {
  return Result(rpc::Value::Of(ctx.Settings->GetRequestKept(Recording(ctx))));
}

// A refused change still answers the current settings, and still notifies
// and saves: the caller and every other client then see what is in force.
MethodOutcome handleSetSettings(const Params& params, shared::AppContext& ctx) {
  std::optional<rpc::Error> refused;
  if (params) {
    auto raw = helpers::json::Encode(*params);
    // An encoding failure is reported as the validation error itself, so a params value that
    // cannot be turned back into text is refused like an invalid one.
    helpers::Error e = raw ? ctx.Settings->ValidateRequest(*raw) : raw.Err();
    if (e) refused = rpc::ErrSettingsValidationFailed.WithCause(e);
  }
  // The answer is read after validation, so it shows what is in force whether the change was taken
  // or refused; the refusal, if any, rides along as the error of the same outcome.
  MethodOutcome out = Result(rpc::Value::Of(ctx.Settings->GetRequestKept(Recording(ctx))), PostHooks{true, true});
  out.Error = std::move(refused);
  return out;
}

MethodOutcome handleGetChannels(const Params&, shared::AppContext& ctx) {
  // The encoded map is kept until a channel changes; one that cannot be
  // encoded goes in as records, so that the reply fails as the writer says.
  if (auto json = ctx.Settings->Channels.RequestJSON()) return Result(rpc::Value::Encoded(std::move(*json)));
  // Reached when no encoded map is available; the records are then written as values, and any
  // encoding error surfaces when the reply is written.
  return Result(rpc::Value::Of(ctx.Settings->Channels.GetRequest()));
}

MethodOutcome handleGetBackend(const Params&, shared::AppContext& ctx) {
  return Result(rpc::Value::Of(ctx.Settings->Backend->GetRequest(Recording(ctx))));
}

MethodOutcome handleGetPlotSettings(const Params&, shared::AppContext& ctx) {
  return Result(rpc::Value::Of(ctx.Settings->Plotting->GetConfig()));
}

MethodOutcome handleJSONSchema(const Params&, shared::AppContext&) { return Result(rpc::Value::Raw(SettingsSchema())); }

// ---------------------------------------------------------------- serial number

MethodOutcome handleGetSerialNumber(const Params&, shared::AppContext& ctx) {
  return Result(rpc::Value::Of(ValueText{ctx.Settings->Backend->GetSerial()}));
}

MethodOutcome handleSetSerialNumber(const Params& params, shared::AppContext& ctx) {
  if (!params) return Failure(rpc::ErrInvalidParams);
  std::optional<std::string> value;
  if (!params->IsObject()) {
    return Failure(rpc::ErrInvalidSerialNumberParameter.WithCause(
        "json: cannot decode " + std::string(helpers::json::KindName(params->kind)) + " into object"));
  }
  // An absent "value" leaves the optional empty, and SetSerial then receives an empty string.
  if (helpers::Error e = ObjectReader(*params).Get("value", value).Err()) {
    return Failure(rpc::ErrInvalidSerialNumberParameter.WithCause(e));
  }
  // The result echoes what SetSerial returns, not the requested text.
  return Result(rpc::Value::Of(ValueText{ctx.Settings->Backend->SetSerial(value.value_or(""))}), kSave);
}

// ---------------------------------------------------------------- the settings document

MethodOutcome handleBackupSettings(const Params&, shared::AppContext& ctx) {
  // Storage errors are passed on as a system cause of the backup failure.
  if (helpers::Error e = ctx.Settings->CreateRestore()) {
    return Failure(rpc::ErrConfigurationBackupFailed.WithSystemCause(e));
  }
  helpers::LimitedInfo("api: created restore point");
  return Nothing();
}

// The restore writes the restore point as the document and restarts before
// the reply leaves; the live settings stop being saved once it begins.
MethodOutcome handleRestoreSettings(const Params&, shared::AppContext& ctx) {
  if (helpers::Error e = ctx.Settings->LoadRestore()) {
    return Failure(rpc::ErrConfigurationRestoreFailed.WithSystemCause(e));
  }
  helpers::LimitedInfo("api: succesfully restored settings");
  return Nothing();
}

// The next start finds no document and writes the defaults (a linked
// document gets the default document where it points at once). The live
// settings stop being saved from the deletion on, so a pending save cannot
// bring the old document back.
MethodOutcome handleLoadDefaults(const Params&, shared::AppContext& ctx) {
  // On a failed deletion nothing restarts; the error is logged under a fixed key so repeats are
  // limited.
  if (helpers::Error e = ctx.Settings->DeleteFile()) {
    helpers::LogLimiter::Shared().LogKeyed("Error deleting file", helpers::LogLevel::Error,
                                           "Error deleting file: " + e.Text());
    return Failure(rpc::ErrConfigurationDeleteFailed.WithSystemCause(e));
  }
  // The restart runs through SafeGo rather than inline, so the reply can still be returned.
  helpers::SafeGo("api.TriggerRestart", helpers::TriggerRestart);
  return Nothing();
}

// The set of installed boards: microcontroller id → channel-unit numbers.
// Refuses the whole request on an id that no board can carry (a board holds
// its id in 8 bits, from 1), a unit outside 1..12, or an id or unit given
// twice, so that no half-understood set of boards is written.
helpers::Result<std::set<std::uint32_t>> WantedRanks(const helpers::json::Value& params) {
  using Kind = helpers::json::Value::Kind;
  if (!params.IsObject()) {
    return helpers::Error("json: cannot decode " + std::string(helpers::json::KindName(params.kind)) + " into object");
  }
  std::set<std::uint32_t> ranks;
  const helpers::json::Value* setup = params.Find("setup");
  // An absent or null "setup" yields an empty set, which updateDriverSetup turns into a document
  // with no channels.
  if (setup == nullptr || setup->IsNull()) return ranks;
  if (setup->kind != Kind::Object) {
    return helpers::Error("json: member \"setup\": cannot decode " + std::string(helpers::json::KindName(setup->kind)) +
                          " into object");
  }
  std::set<std::uint32_t> mcus;
  for (const auto& [key, units] : setup->members) {
    std::uint32_t mcu = 0;
    // Keys are decoded before the range check, so a non-numeric key fails here with its decode
    // error.
    if (helpers::Error e = helpers::json::DecodeMapKey(key, mcu)) return helpers::Error("json: member \"setup\"", e);
    std::vector<std::uint32_t> list;
    if (helpers::Error e = helpers::json::Decode(units, list)) {
      return helpers::Error("json: member \"setup\": key " + key, e);
    }
    // Checked after decoding, so id 0 and anything above 255 are refused with the key text as
    // given.
    if (mcu < 1 || mcu > 255) return helpers::Error("microcontroller id " + key + " outside 1..255");
    if (!mcus.insert(mcu).second) return helpers::Error("microcontroller id " + std::to_string(mcu) + " given twice");
    std::set<std::uint32_t> seen;
    for (const std::uint32_t cu : list) {
      if (cu < 1 || cu > 12) {
        return helpers::Error("channel unit " + std::to_string(cu) + " of microcontroller " + std::to_string(mcu) +
                              " outside 1..12");
      }
      if (!seen.insert(cu).second) {
        return helpers::Error("channel unit " + std::to_string(cu) + " of microcontroller " + std::to_string(mcu) +
                              " given twice");
      }
      // Each board owns twelve consecutive ranks: mcu 1 unit 1 gives 1, mcu 2 unit 3 gives
      // (2-1)*12+3 = 15, mcu 255 unit 12 gives 3060. Distinct ids and units therefore never
      // collide.
      ranks.insert((mcu - 1) * 12 + cu);
    }
  }
  return ranks;
}

// Rewrites the document with the new set of channels (kept channels keep
// their settings, new ones get defaults) and restarts; the live settings are
// left as they are for the short rest of this process.
MethodOutcome handleUpdateDriverSetup(const Params& params, shared::AppContext& ctx) {
  // Missing params answer an empty-string result together with a plain invalid-params error.
  if (!params) return MethodOutcome{rpc::Value::Of(std::string()), rpc::ErrInvalidParams.Plain(), std::nullopt};
  auto wanted = WantedRanks(*params);
  // Any shape or range error from WantedRanks is reported as an internal error carrying its text.
  if (!wanted) return Failure(rpc::ErrInternalError.WithCause(wanted.Err()));

  dto::SettingsFile form = ctx.Settings->GetFile();
  dto::ChannelUnitMap channels = form.Channels.value_or(dto::ChannelUnitMap{});
  // Channels whose rank is no longer wanted are dropped; the ones kept retain their whole entry.
  std::erase_if(channels, [&](const auto& entry) { return !wanted->contains(entry.first); });
  for (const std::uint32_t rank : *wanted) {
    // Only ranks with no entry get a fresh default unit.
    if (!channels.contains(rank)) channels.emplace(rank, dto::NewDummyCu(rank));
  }
  form.Channels = std::move(channels);

  // The restart happens only after the document was written; on failure the process keeps running
  // with the old document.
  if (helpers::Error e = ctx.Settings->ReplaceFile(form)) return Failure(rpc::ErrInternalError.WithSystemCause(e));
  helpers::TriggerRestart();
  return Nothing();
}

// ---------------------------------------------------------------- system

void PrintDebug(const std::string& line) { helpers::Say("DEBUG reboot: " + line); }

// Restarts at once, or after {"delay": seconds} (clamped to 0..3600) on a
// timer; the reply leaves after the wait, and no thread waits meanwhile.
MethodOutcome handleReboot(const Params& params, shared::AppContext&) {
  // No params at all means restart at once, before the reply is returned.
  if (!params) {
    PrintDebug("params: none");
    helpers::TriggerRestart();
    return Nothing();
  }
  auto raw = helpers::json::Encode(*params);
  PrintDebug("params: " + (raw ? *raw : std::string("?")));

  std::optional<std::int64_t> delay;
  helpers::Error e;
  // Params that are not an object are refused like an unreadable "delay", and nothing restarts.
  if (!params->IsObject()) {
    e = helpers::Error("json: cannot decode " + std::string(helpers::json::KindName(params->kind)) + " into object");
  } else {
    e = ObjectReader(*params).Get("delay", delay).Err();
  }
  if (e) {
    PrintDebug(e.Text());
    return Failure(rpc::ErrInvalidParams);
  }
  PrintDebug("delay: " + (delay ? std::to_string(*delay) : std::string("none")));
  // An object without "delay" restarts at once as well.
  if (!delay) {
    helpers::TriggerRestart();
    return Nothing();
  }
  // Out-of-range delays are clamped rather than refused: -5 becomes 0 and 7200 becomes 3600, which
  // also keeps the int cast in range.
  const int seconds = static_cast<int>(std::clamp<std::int64_t>(*delay, 0, kMaxRebootDelaySeconds));
  MethodOutcome later;
  // The outcome carries no result; the caller hands this callback a restart timer and a completion
  // callback, and DelayedRestartAsync runs the wait on that timer.
  later.Wait = [seconds](const helpers::RestartTimer& timer, std::function<void()> done) {
    helpers::DelayedRestartAsync(seconds, timer, std::move(done));
  };
  return later;
}

MethodOutcome handleGetLog(const Params& params, shared::AppContext& ctx) {
  if (!params) return Failure(rpc::ErrInvalidParams);
  std::optional<std::int64_t> lines;
  std::optional<std::vector<std::string>> filter;
  if (!params->IsObject()) {
    return Failure(rpc::ErrInvalidLogRequestParameters.WithCause(
        "json: cannot decode " + std::string(helpers::json::KindName(params->kind)) + " into object"));
  }
  // Both members are optional and are passed on unresolved, so the log query decides what an
  // absent count or filter means.
  if (helpers::Error e = ObjectReader(*params).Get("lines", lines).Get("filter", filter).Err()) {
    return Failure(rpc::ErrInvalidLogRequestParameters.WithCause(e));
  }
  // Without configured paths the log is looked for in the current directory.
  const std::string dir = ctx.Paths ? ctx.Paths->LOG : std::string(".");
  auto got = helpers::GetLastNLinesLOG(dir + "/server.log", lines, filter);
  if (!got) return Failure(rpc::ErrInternalError.WithSystemCause(got.Err()));
  return Result(rpc::Value::Of(std::move(*got)));
}

struct DiskUsage {
  std::int64_t Free = 0;
  std::int64_t Total = 0;
  std::int64_t Used = 0;
};
void WriteValue(helpers::json::Writer& w, const DiskUsage& v) {
  w.BeginObject();
  w.Member("free", v.Free);
  w.Member("total", v.Total);
  w.Member("used", v.Used);
  w.EndObject();
}

MethodOutcome handleGetDiskUsage(const Params&, shared::AppContext&) {
  struct statvfs st {};
  if (::statvfs("/", &st) != 0) {
    const helpers::Error cause("statfs /", helpers::Error(std::strerror(errno)));
    helpers::LimitedError("could not get disk usage", {{"error", cause.Text()}});
    return Failure(rpc::ErrDiskInformationUnavailable.WithSystemCause(cause));
  }
  // Sizes are in fragments of f_frsize bytes.
  const auto block = static_cast<std::int64_t>(st.f_frsize);
  DiskUsage u;
  u.Total = static_cast<std::int64_t>(st.f_blocks) * block;
  // Free counts only the blocks open to unprivileged users, while Used subtracts all free blocks,
  // so Free plus Used can fall short of Total by the reserved blocks.
  u.Free = static_cast<std::int64_t>(st.f_bavail) * block;
  u.Used = static_cast<std::int64_t>(st.f_blocks - st.f_bfree) * block;
  return Result(rpc::Value::Of(u));
}

MethodOutcome handleGetDropCounters(const Params&, shared::AppContext&) {
  return Result(rpc::Value::Of(helpers::Drops().Snapshot()));
}

MethodOutcome handleSetNetworkSettings(const Params& params, shared::AppContext& ctx) {
  if (!params) return Failure(rpc::ErrInvalidParams);
  if (helpers::Error e = networking::SetNetworkSettings(Runner(ctx), *params)) {
    return Failure(rpc::ErrNetworkConfigurationFailed.WithCause(e));
  }
  return Result(rpc::Value::Of(std::string("success")));
}

MethodOutcome handleGetNetworkSettings(const Params&, shared::AppContext& ctx) {
  auto got = networking::GetNetworkSettings(Runner(ctx));
  // Every failure is reported as a missing interface; the underlying error is not passed on.
  if (!got) return Failure(rpc::ErrNetworkInterfaceNotFound);
  return Result(rpc::Value::Of(std::move(*got)));
}

struct ReplyText {
  std::string Reply;
};
void WriteValue(helpers::json::Writer& w, const ReplyText& v) {
  w.BeginObject();
  w.Member("reply", v.Reply);
  w.EndObject();
}

MethodOutcome handleUpdateTimezone(const Params& params, shared::AppContext&) {
  if (!params) return Failure(rpc::ErrInvalidParams);
  // The params are re-encoded to text because the timezone update takes the raw request.
  auto raw = helpers::json::Encode(*params);
  if (!raw) return Failure(rpc::ErrTimezoneUpdateFailed.WithCause(raw.Err()));
  auto zone = helpers::UpdateTimezoneAPI(*raw);
  if (!zone) return Failure(rpc::ErrTimezoneUpdateFailed.WithCause(zone.Err()));
  // The reply names the zone the update reports, and the change is saved through the save hook.
  return Result(rpc::Value::Of(ReplyText{"Timezone changed to " + *zone}), kSave);
}

}  // namespace

// The methods of settings, configuration files and system.
void AddSettingsMethods(MethodMap& table) {
  // Registration uses emplace, so a name already in the table keeps its earlier handler.
  table.emplace("getSettings", handleGetSettings);
  table.emplace("setSettings", handleSetSettings);
  table.emplace("getChannels", handleGetChannels);
  table.emplace("getBackend", handleGetBackend);
  table.emplace("getPlotSettings", handleGetPlotSettings);
  table.emplace("loadDefaults", handleLoadDefaults);
  table.emplace("getSerialNumber", handleGetSerialNumber);
  table.emplace("setSerialNumber", handleSetSerialNumber);
  table.emplace("backupSettings", handleBackupSettings);
  table.emplace("restoreSettings", handleRestoreSettings);
  table.emplace("jsonSchema", handleJSONSchema);
  table.emplace("updateDriverSetup", handleUpdateDriverSetup);
  table.emplace("getDiskUsage", handleGetDiskUsage);
  table.emplace("getDropCounters", handleGetDropCounters);
  table.emplace("setNetworkSettings", handleSetNetworkSettings);
  table.emplace("getNetworkSettings", handleGetNetworkSettings);
  table.emplace("updateTimezone", handleUpdateTimezone);
  table.emplace("getLog", handleGetLog);
  table.emplace("reboot", handleReboot);
}

}  // namespace web
