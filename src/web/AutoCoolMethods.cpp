#include <string>
#include <vector>

#include "helpers/Json.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"
#include "rpc/Error.hpp"
#include "shared/AppContext.hpp"
#include "web/MethodTable.hpp"

namespace web {

namespace {

using Params = std::optional<helpers::json::Value>;

// The driver kinds the cooldown manager can build.
struct AutoCoolDevices {
  std::vector<std::string> Compressor{"F20", "AttoCube", "CNA11"};
  std::vector<std::string> Main{"Tolva", "Edwards"};
};

void WriteValue(helpers::json::Writer& w, const AutoCoolDevices& v) {
  w.BeginObject();
  w.Member("compressor", v.Compressor);
  w.Member("main", v.Main);
  w.EndObject();
}

MethodOutcome Result(rpc::Value v) { return MethodOutcome{std::move(v), std::nullopt, std::nullopt}; }

MethodOutcome handleGetAutoCoolDevices(const Params&, shared::AppContext&) {
  return Result(rpc::Value::Of(AutoCoolDevices{}));
}

MethodOutcome handleGetAutoCoolStatus(const Params&, shared::AppContext& ctx) {
  if (!ctx.AutoCool) return MethodOutcome{std::nullopt, rpc::ErrInternalError.Plain(), std::nullopt};
  return Result(rpc::Value::Of(ctx.AutoCool->GetStatus()));
}

MethodOutcome handleStartAutoCool(const Params&, shared::AppContext& ctx) {
  if (!ctx.AutoCool) return MethodOutcome{std::nullopt, rpc::ErrInternalError.Plain(), std::nullopt};
  if (helpers::Error refused = ctx.AutoCool->StartCooldown()) {
    return MethodOutcome{std::nullopt, rpc::CauseAsMessage(refused), std::nullopt};
  }
  return Result(rpc::Value::Of(std::string("Starting automatic cooldown")));
}

// Answers at once; the stop (which waits for the run to end and then resets
// the devices) goes on in the background, and only the log hears of its failure.
MethodOutcome handleStopAutoCool(const Params&, shared::AppContext& ctx) {
  if (auto cooler = ctx.AutoCool) {
    helpers::SafeGo("api.handleStopAutoCool", [cooler] {
      if (helpers::Error err = cooler->Turnoff()) {
        helpers::LimitedError("autocool cooldown failed", {{"error", err.Text()}});
      }
    });
  }
  return Result(rpc::Value::Of(std::string("Stopping automatic cooldown")));
}

}  // namespace

// The methods of cooldown.
void AddAutoCoolMethods(MethodMap& table) {
  table.emplace("getAutoCoolDevices", handleGetAutoCoolDevices);
  table.emplace("getAutoCoolStatus", handleGetAutoCoolStatus);
  table.emplace("startAutoCool", handleStartAutoCool);
  table.emplace("stopAutoCool", handleStopAutoCool);
}

}  // namespace web
