#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/Json.hpp"
#include "helpers/Restart.hpp"
#include "rpc/Error.hpp"
#include "rpc/Value.hpp"

namespace shared {
class AppContext;
}

namespace web {

// Post-processing a handler asks for on success: push the result to the
// "/updates" clients as a notification named after the requested method,
// and schedule the debounced save of the settings document.
struct PostHooks {
  bool Stream = false;
  bool ApplyToFile = false;
};

// What a method handler gives back. A present result may itself be the JSON
// null. Hooks only take effect when a result is present.
struct MethodOutcome {
  std::optional<rpc::Value> Result;
  std::optional<rpc::Error> Error;
  std::optional<PostHooks> Hooks;
  // What the reply waits for, holding no thread (a delayed restart): it is
  // given a timer of the server's and calls `done` once; the reply leaves
  // after that.
  std::function<void(const helpers::RestartTimer& timer, std::function<void()> done)> Wait = nullptr;
};

// The raw params (absent when the request had none or null) and the
// application context. A handler never writes to the HTTP reply itself, and
// it must not throw: it checks its params before using them.
using MethodHandler =
    std::function<MethodOutcome(const std::optional<helpers::json::Value>& params, shared::AppContext& ctx)>;

// Method name (exact, case included) to handler.
using MethodMap = std::map<std::string, MethodHandler, std::less<>>;

// Each group of methods adds its names in its own file.
void AddSettingsMethods(MethodMap& table);   // settings, configuration files, system
void AddChannelMethods(MethodMap& table);    // per-channel fields over rank lists
void AddDeviceMethods(MethodMap& table);     // microcontrollers, IV sweeps, temperatures, debug channel
void AddRecordingMethods(MethodMap& table);  // the recording switch
void AddAutoCoolMethods(MethodMap& table);   // cooldown

// The table, filled on first use from every group and read-only afterwards.
const MethodMap& MethodTable();

}  // namespace web
