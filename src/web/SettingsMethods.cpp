#include <string>

#include "helpers/Json.hpp"
#include "rpc/Error.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "web/MethodTable.hpp"

namespace web {

namespace {

using Params = std::optional<helpers::json::Value>;

bool Recording(shared::AppContext& ctx) { return ctx.Recorder && ctx.Recorder->IsRunning(); }

MethodOutcome Result(rpc::Value v, std::optional<PostHooks> hooks = std::nullopt) {
  return MethodOutcome{std::move(v), std::nullopt, hooks};
}

MethodOutcome handleGetSettings(const Params&, shared::AppContext& ctx) {
  return Result(rpc::Value::Of(ctx.Settings->GetRequest(Recording(ctx))));
}

// A refused change still answers the current settings, and still notifies
// and saves: the caller and every other client then see what is in force.
MethodOutcome handleSetSettings(const Params& params, shared::AppContext& ctx) {
  std::optional<rpc::Error> refused;
  if (params) {
    auto raw = helpers::json::Encode(*params);
    helpers::Error e = raw ? ctx.Settings->ValidateRequest(*raw) : raw.Err();
    if (e) refused = rpc::ErrSettingsValidationFailed.WithCause(e);
  }
  MethodOutcome out = Result(rpc::Value::Of(ctx.Settings->GetRequest(Recording(ctx))), PostHooks{true, true});
  out.Error = std::move(refused);
  return out;
}

}  // namespace

// The methods of settings, configuration files and system.
void AddSettingsMethods(MethodMap& table) {
  table.emplace("getSettings", handleGetSettings);
  table.emplace("setSettings", handleSetSettings);
}

}  // namespace web
