#pragma once

// Calls JSON-RPC method handlers through the method table with a real
// application context built from the default settings (rack 1, channels 1 to
// 12), a fake MCU link and a manual clock, and gives back what the handler
// answered as exact JSON text.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "helpers/Json.hpp"
#include "rpc/Error.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/FakeMCUProxy.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "web/MethodTable.hpp"

namespace testsupport {

// What a handler answered: result and error as the JSON text the reply
// carries (the error as composed for the reply), and its hooks.
struct MethodAnswer {
  std::optional<std::string> result;
  std::optional<std::string> error;
  bool stream = false;
  bool applyToFile = false;
};

inline std::ostream& operator<<(std::ostream& os, const MethodAnswer& a) {
  return os << "result " << a.result.value_or("(none)") << " error " << a.error.value_or("(none)") << " hooks "
            << a.stream << a.applyToFile;
}

class MethodHarness {
 public:
  MethodHarness() {
    runner.OnAny(FakeCommandRunner::Fails(helpers::Error("no network tools here")));
    shared::SettingsEnv env;
    env.Runner = &runner;
    env.Clock = clock;
    auto s = shared::DefaultConfig(dir / "config.json", "test", "0000000", env);
    if (!s) throw std::runtime_error("default settings: " + s.Err().Text());
    ctx.Settings = *s;
    ctx.UDPProxies.MCU = mcu;
  }

  // Calls `method` with `params` as JSON text (nullopt: no params).
  MethodAnswer Call(const std::string& method, const std::optional<std::string>& params) {
    std::optional<helpers::json::Value> p;
    if (params) {
      auto parsed = helpers::json::Parse(*params);
      if (!parsed) throw std::runtime_error("test params: " + parsed.Err().Text());
      // The dispatcher hands a null as no params.
      if (!parsed->IsNull()) p = std::move(*parsed);
    }
    const auto it = web::MethodTable().find(method);
    if (it == web::MethodTable().end()) throw std::runtime_error("no method " + method);
    const web::MethodOutcome out = it->second(p, ctx);
    MethodAnswer a;
    if (out.Result) {
      auto text = helpers::json::Encode(*out.Result);
      a.result = text ? *text : "(write failed: " + text.Err().Text() + ")";
    }
    if (out.Error) a.error = *helpers::json::Encode(out.Error->Composed());
    if (out.Hooks) {
      a.stream = out.Hooks->Stream;
      a.applyToFile = out.Hooks->ApplyToFile;
    }
    return a;
  }

  std::shared_ptr<shared::ChannelUnit> Channel(std::uint32_t rank) { return ctx.Settings->Channels.Get(rank); }

  TempDir dir;
  FakeCommandRunner runner;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeMCUProxy> mcu = std::make_shared<FakeMCUProxy>();
  shared::AppContext ctx;
};

// The reply's error object for a predefined error, plain or with a cause.
inline std::string ErrorText(const rpc::ErrorDef& def, std::optional<std::string> cause = std::nullopt) {
  const rpc::Error e = cause ? def.WithCause(*cause) : def.Plain();
  return *helpers::json::Encode(e.Composed());
}

}  // namespace testsupport
