/*
 * Registers one handler under the two names "setRecord" and "setRecording". It reads a boolean
 * "value" from the params, starts or stops the context's recorder when there is one, and replies
 * with whether the recorder now runs. Absent params give a bare invalid-params error. A bad
 * "value" gives invalid params together with the current running state. Any exception is logged
 * through the limiter and turned into an internal error.
 */
#include <string>

#include "helpers/Json.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "shared/AppContext.hpp"
#include "web/MethodTable.hpp"

namespace web {

namespace {

// The reply of the recording switch: {"value": recorder running}.
struct RecordingState {
  bool value = false;
};

void WriteValue(helpers::json::Writer& w, const RecordingState& s) {
  w.BeginObject();
  w.Member("value", s.value);
  w.EndObject();
}

// A context with no recorder reads as not running.
bool recorderRunning(shared::AppContext& ctx) { return ctx.Recorder && ctx.Recorder->IsRunning(); }

// {"value": boolean}; a missing "value" reads as false.
helpers::Error decodeSwitch(const helpers::json::Value& params, bool& value) {
  if (!params.IsObject()) {
    return helpers::Error("json: cannot decode " + std::string(helpers::json::KindName(params.kind)) + " into object");
  }
  if (const helpers::json::Value* v = params.Find("value")) return helpers::json::Decode(*v, value);
  return {};
}

MethodOutcome handleSetRecord(const std::optional<helpers::json::Value>& params, shared::AppContext& ctx) {
  MethodOutcome out;
  try {
    if (!params) {
      out.Error = rpc::ErrInvalidParams.Plain();
      return out;
    }
    bool value = false;
    if (helpers::Error err = decodeSwitch(*params, value)) {
      // The reply still tells whether a recording runs.
      out.Error = rpc::ErrInvalidParams.WithCause(err);
      out.Result = rpc::Value::Of(recorderRunning(ctx));
      return out;
    }
    // With no recorder the switch changes nothing and the reply says false.
    if (ctx.Recorder) {
      if (value) {
        ctx.Recorder->Start();
      } else {
        ctx.Recorder->Stop();
      }
    }
    // The state is read back after Start or Stop rather than echoing `value`.
    out.Result = rpc::Value::Of(RecordingState{recorderRunning(ctx)});
  } catch (const std::exception& e) {
    helpers::LimitedError("recording switch failed", {{"error", e.what()}});
    // Reset so that no partly set Result goes out beside the error.
    out = MethodOutcome{};
    out.Error = rpc::ErrInternalError.Plain();
  }
  return out;
}

}  // namespace

// The methods of the recording switch.
void AddRecordingMethods(MethodMap& table) {
  table["setRecord"] = handleSetRecord;
  table["setRecording"] = handleSetRecord;
}

}  // namespace web
