// The server's own work for one reply of the big read methods, without the
// network: the handler from the method table and the encoding of the whole
// reply record, as the dispatcher does it, for the default rack (12
// channels) and for 255 racks (3,060 channels). "changed" moves one channel
// before every call, so that the reply is encoded afresh each time (the cost
// right after a change); the plain runs read settings that stand still.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "helpers/Json.hpp"
#include "rpc/Request.hpp"
#include "rpc/Response.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "web/MethodTable.hpp"

namespace {

struct Fixture {
  explicit Fixture(int racks) {
    dir = std::filesystem::temp_directory_path() / ("quillon-reply-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto s = shared::DefaultConfig((dir / "config.json").string(), "bench", "bench");
    if (!s) throw std::runtime_error(s.Err().Text());
    ctx.Settings = *s;
    for (int mcu = 2; mcu <= racks; ++mcu) {
      for (int cu = 1; cu <= 12; ++cu) {
        (void)ctx.Settings->Channels.AddChannel(static_cast<std::uint8_t>(mcu), static_cast<std::uint8_t>(cu));
      }
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  shared::AppContext ctx;
};

void Reply(benchmark::State& state, const char* method, bool changed) {
  Fixture f(static_cast<int>(state.range(0)));
  const auto& handler = web::MethodTable().at(method);
  rpc::Request request;
  request.Method = method;
  auto channel = f.ctx.Settings->Channels.Get(1);
  std::uint8_t prescale = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (changed) {
      dto::ChannelUnit rec;
      rec.Prescale = ++prescale;
      (void)channel->ParseRequest(rec);
    }
    rpc::Response reply = rpc::ReplyTo(request);
    reply.Result = handler(request.Params, f.ctx).Result;
    auto body = helpers::json::Encode(reply);
    if (!body) {
      state.SkipWithError(body.Err().Text().c_str());
      return;
    }
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["reply bytes"] = static_cast<double>(bytes);
}

void BM_GetChannels(benchmark::State& state) { Reply(state, "getChannels", false); }
void BM_GetChannelsChanged(benchmark::State& state) { Reply(state, "getChannels", true); }
void BM_GetSettings(benchmark::State& state) { Reply(state, "getSettings", false); }
void BM_GetSettingsChanged(benchmark::State& state) { Reply(state, "getSettings", true); }
BENCHMARK(BM_GetChannels)->Arg(1)->Arg(255)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetChannelsChanged)->Arg(1)->Arg(255)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSettings)->Arg(1)->Arg(255)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSettingsChanged)->Arg(1)->Arg(255)->Unit(benchmark::kMicrosecond);

}  // namespace
