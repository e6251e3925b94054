// The cooldown manager against fake drivers and a clock that only moves when
// the test moves it: the warm and the cold run step by step, the start
// refusals, the vacuum deadline, stops during every wait, the step time and
// drivers that fail or throw.

#include "autocool/AutoCoolManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"

namespace {

using namespace std::chrono_literals;
using autocool::AutoCoolManager;
using autocool::Reading;

// Both fake drivers share one log of calls and one set of behaviours.
struct Devices {
  // Guards every field below. Call takes it itself, and the fakes take it again to read or change
  // the device state after Call returns.
  std::mutex mu;
  std::vector<std::string> calls;
  // A call named here returns an error with this text. A name in `throwing` is checked first and
  // wins.
  std::map<std::string, std::string> failures;  // call -> error text
  std::set<std::string> throwing;               // calls that throw
  bool compressorOn = false;
  // Only served when `rpsSequence` is empty and a successful CreateVacuum has set `turboStarted`.
  // Before that GetRPS reads 0, so a spin-down check before the vacuum step finds the turbo at
  // rest at once.
  double rps = 0;  // turbo speed once the turbo has been started, 0 before
  bool turboStarted = false;
  // Served whether or not the turbo has started, but not on a failing GetRPS, which returns 0
  // without consuming an entry. Restart leaves it as it is.
  std::vector<double> rpsSequence;  // consumed first, one per GetRPS
  double pressure = 2000.0;
  bool ballast = true;
  // Copied under the lock and run without it. The hook can then block, as
  // StatusQueryBlocksNoOtherCall's gate does, while other calls still take `mu`. Clearing the
  // field does not stop a copy already taken.
  std::function<void()> onRPS;  // runs inside GetRPS (outside the lock)

  // Notified on every Call, so that WaitCall wakes to look at the log again.
  std::condition_variable called;

  // The name is logged before the throw or the failure, so a call that throws or fails still shows
  // in Calls().
  helpers::Error Call(const std::string& name) {
    std::lock_guard lock(mu);
    calls.push_back(name);
    called.notify_all();
    if (throwing.count(name)) throw std::runtime_error(name + " exploded");
    if (auto it = failures.find(name); it != failures.end()) return helpers::Error(it->second);
    return {};
  }
  // True as soon as `name` is anywhere in the log, false after `timeout`. A Clear in between
  // erases what it looks for.
  bool WaitCall(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return called.wait_for(lock, timeout, [&] { return std::find(calls.begin(), calls.end(), name) != calls.end(); });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::string Last() {
    std::lock_guard lock(mu);
    // An empty log reads as an empty name.
    return calls.empty() ? "" : calls.back();
  }
  void Clear() {
    std::lock_guard lock(mu);
    calls.clear();
  }
  // A fresh run of the devices: turbo at rest, log empty.
  void Restart() {
    std::lock_guard lock(mu);
    calls.clear();
    turboStarted = false;
  }
};

class FakeCompressor final : public autocool::Compressor {
 public:
  explicit FakeCompressor(std::shared_ptr<Devices> d) : d_(std::move(d)) {}
  helpers::Error Complete() override { return d_->Call("compressor.Complete"); }
  // A failed read reports off together with the error.
  Reading<bool> GetCompressorState() override {
    helpers::Error e = d_->Call("compressor.Get");
    std::lock_guard lock(d_->mu);
    return {e ? false : d_->compressorOn, e};
  }
  // The state changes only when the switch succeeds. TurnoffWithoutRunOnlyResets's refused
  // compressor.Off therefore leaves it as it was.
  helpers::Error SetCompressorState(bool on) override {
    helpers::Error e = d_->Call(on ? "compressor.On" : "compressor.Off");
    if (!e) {
      std::lock_guard lock(d_->mu);
      d_->compressorOn = on;
    }
    return e;
  }

 private:
  std::shared_ptr<Devices> d_;
};

class FakeMain final : public autocool::Main {
 public:
  explicit FakeMain(std::shared_ptr<Devices> d) : d_(std::move(d)) {}
  helpers::Error CloseBallastValve() override { return d_->Call("CloseBallastValve"); }
  helpers::Error Complete() override { return d_->Call("Complete"); }
  helpers::Error CreateForeVacuum() override { return d_->Call("CreateForeVacuum"); }
  // A failed CreateVacuum leaves the turbo at rest, so later GetRPS calls read 0 or the sequence.
  helpers::Error CreateVacuum() override {
    helpers::Error e = d_->Call("CreateVacuum");
    std::lock_guard lock(d_->mu);
    d_->turboStarted = !e;
    return e;
  }
  // Returns the stored pressure even with an error. That is why the "pressure unreadable" case
  // still prints 3000.0000 hPa.
  Reading<double> GetPressure() override {
    helpers::Error e = d_->Call("GetPressure");
    std::lock_guard lock(d_->mu);
    return {d_->pressure, e};
  }
  // Order matters: the call is logged, the hook runs, and only then is the error or the next value
  // taken.
  Reading<double> GetRPS() override {
    helpers::Error e = d_->Call("GetRPS");
    std::function<void()> hook;
    {
      std::lock_guard lock(d_->mu);
      hook = d_->onRPS;
    }
    if (hook) hook();
    std::lock_guard lock(d_->mu);
    if (e) return {0, e};
    if (!d_->rpsSequence.empty()) {
      const double v = d_->rpsSequence.front();
      d_->rpsSequence.erase(d_->rpsSequence.begin());
      return {v, {}};
    }
    return {d_->turboStarted ? d_->rps : 0, {}};
  }
  bool HasBallastValve() override {
    (void)d_->Call("HasBallastValve");  // a yes/no query has no failure to report
    std::lock_guard lock(d_->mu);
    return d_->ballast;
  }
  helpers::Error OpenValve() override { return d_->Call("OpenValve"); }
  helpers::Error ShutDown() override { return d_->Call("ShutDown"); }
  helpers::Error Vent() override { return d_->Call("Vent"); }

 private:
  std::shared_ptr<Devices> d_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // The delays add up to 2 + 18 + 5 minutes before the vacuum step, as
  // StepTimeRefreshedOnlyInRefreshingWaits walks through. A target pump speed is not set here, and
  // 1500 RPS is what a started turbo reports.
  ManagerTest() {
    // Short settings: every wait of the warm run a few virtual seconds.
    dto::AutoCool s;
    s.BackingPumpDelayMinutes = 2;
    s.DelayBallastValveMinutes = 18;
    s.TurboDelayMinutes = 5;
    s.TimeToReachVacuumMinutes = 25;
    s.PressureOverrideTimeMinutes = 25;
    settings->ParseConfig(s);
    devices->rps = 1500;
  }

  std::shared_ptr<AutoCoolManager> Make(bool withCompressor = true, bool withMain = true) {
    // A driver left out is passed as nullptr, which the start refusals and AbsentDevicesNeverCrash
    // rely on.
    auto m = std::make_shared<AutoCoolManager>(settings,
                                               withCompressor ? std::make_shared<FakeCompressor>(devices) : nullptr,
                                               withMain ? std::make_shared<FakeMain>(devices) : nullptr, clock);
    // Reads the fixture's atomic temperature at every call, so a test can change it while a run is
    // going on.
    m->SetTempProvider([this] { return temperature.load(); });
    return m;
  }

  void Set(const std::function<void(dto::AutoCool&)>& f) {
    // A fresh default dto::AutoCool with only the fields that `f` sets, rather than a change to
    // the current settings.
    dto::AutoCool s;
    f(s);
    settings->ParseConfig(s);
  }

  // Moves virtual time wake by wake until `until` holds while the run sleeps,
  // or the run ends. True when `until` held.
  bool Drive(AutoCoolManager& m, const std::function<bool()>& until) {
    // One round per wake of the run. WaitSleeping false means nothing slept within 300 ms of real
    // time: either the run has ended, and `until` decides the result, or it is still in device
    // calls and the round is tried again.
    for (int i = 0; i < 200000; ++i) {
      if (!clock->WaitSleeping(300ms)) {
        if (!m.IsRunning()) return until();
        continue;
      }
      // `until` is looked at only while the run sleeps, never in the middle of its device calls.
      if (until()) return true;
      clock->AdvanceToNextWake();
    }
    return false;
  }

  bool Finish(AutoCoolManager& m) {
    // Drive returns `until()`, here always false, once the run ends, so success is read from
    // IsRunning. A false overall means the round limit ran out with the run still going.
    return Drive(m, [] { return false; }) || !m.IsRunning();
  }

  bool StatusIs(AutoCoolManager& m, const std::string& s) { return m.GetStatus().Status == s; }

  std::shared_ptr<shared::AutoCool> settings = std::make_shared<shared::AutoCool>();
  std::shared_ptr<Devices> devices = std::make_shared<Devices>();
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::atomic<double> temperature{295.0};
};

TEST_F(ManagerTest, WarmRunEndsWithTheCompressorOn) {
  Set([](dto::AutoCool& s) {
    s.PressureOverride = false;
    s.TargetPressure = 0.001;
  });
  devices->pressure = 0.0005;
  auto m = Make();
  std::vector<std::string> statuses;
  // An empty Error means the run started; the same reading holds for every ASSERT_FALSE on
  // StartCooldown and Turnoff below.
  ASSERT_FALSE(m->StartCooldown());
  // Records a status only when it differs from the last one, sampled at each sleep and once after
  // the run ends.
  Drive(*m, [&] {
    const std::string s = m->GetStatus().Status;
    if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
    return false;
  });
  const shared::AutoCoolStatus st = m->GetStatus();
  EXPECT_EQ(st.Status, "Turn on Compressor");
  EXPECT_EQ(st.Error, "");
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.CompressorStatus, "On");
  EXPECT_EQ(statuses, (std::vector<std::string>{"Creating fore vacuum", "Creating vacuum", "Turn on Compressor"}));
}

TEST_F(ManagerTest, WarmRunSequenceOfDeviceCalls) {
  auto m = Make();
  // The two entries feed the spin-down reads before CreateVacuum. After it the turbo has started
  // and reads the fixture's 1500.
  devices->rpsSequence = {100, 20};  // still spinning once, then at rest
  ASSERT_FALSE(m->StartCooldown());
  ASSERT_TRUE(Finish(*m));
  // Read before GetStatus below, so the snapshot's own device reads are not in the list.
  EXPECT_EQ(devices->Calls(),
            (std::vector<std::string>{"compressor.Get", "compressor.Off", "ShutDown", "CreateForeVacuum", "OpenValve",
                                      "HasBallastValve", "CloseBallastValve", "GetRPS", "GetRPS", "CreateVacuum",
                                      "GetPressure", "GetRPS", "GetRPS", "compressor.On"}));
  EXPECT_EQ(m->GetStatus().Status, "Turn on Compressor");
}

TEST_F(ManagerTest, ColdRunEndsComplete) {
  for (const bool overrideTemp : {false, true}) {
    SCOPED_TRACE(overrideTemp);
    // Only the log is cleared between the two passes; the compressor and temperature are set again
    // for each.
    devices->Clear();
    devices->compressorOn = true;
    temperature = 3.5;
    Set([&](dto::AutoCool& s) {
      s.TemperatureOverride = overrideTemp;
      s.TemperatureOverrideTimeHours = 0.5;
    });
    auto m = Make();
    ASSERT_FALSE(m->StartCooldown());
    ASSERT_TRUE(Finish(*m));
    const auto st = m->GetStatus();
    EXPECT_EQ(st.Status, "Cooldown complete");
    EXPECT_EQ(st.Error, "");
    // The last three calls are the GetStatus snapshot above reading speed, pressure and
    // compressor.
    EXPECT_EQ(devices->Calls(), (std::vector<std::string>{"compressor.Get", "Complete", "compressor.Complete", "GetRPS",
                                                          "GetPressure", "compressor.Get"}));
  }
}

TEST_F(ManagerTest, ColdWaitPollsTheTemperatureEveryMinute) {
  devices->compressorOn = true;
  temperature = 100;
  Set([](dto::AutoCool& s) { s.TemperatureOverride = false; });
  auto m = Make();
  ASSERT_FALSE(m->StartCooldown());
  ASSERT_TRUE(clock->WaitSleeping(5s));
  EXPECT_EQ(m->GetStatus().Status, "Cooling down");
  // One poll minute at 100 K leaves the run going and asleep again.
  clock->Advance(60s);
  ASSERT_TRUE(clock->WaitSleeping(5s));
  EXPECT_TRUE(m->IsRunning());
  temperature = 4.0;  // at the base temperature counts as reached
  clock->Advance(60s);
  ASSERT_TRUE(Finish(*m));
  EXPECT_EQ(m->GetStatus().Status, "Cooldown complete");
}

// The compressor on and below 280 K gives the cold run. Exactly 280.0 K, or the compressor off at
// any temperature, gives the warm run.
TEST_F(ManagerTest, KindOfRunByCompressorAndTemperature) {
  struct Case {
    bool on;
    double kelvin;
    const char* firstStatus;  // while the run sleeps the first time
  } cases[] = {
      {true, 279.9, "Cooling down"},
      {true, 280.0, "Creating fore vacuum"},
      {false, 3.0, "Creating fore vacuum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kelvin);
    devices->compressorOn = c.on;
    temperature = c.kelvin;
    auto m = Make();
    ASSERT_FALSE(m->StartCooldown());
    ASSERT_TRUE(clock->WaitSleeping(5s));
    EXPECT_EQ(m->GetStatus().Status, c.firstStatus);
    // Stops each run before the next case makes a new manager on the same devices.
    EXPECT_FALSE(m->Turnoff());
    EXPECT_FALSE(m->IsRunning());
  }
}

TEST_F(ManagerTest, StartRefusalsAndFailedStarts) {
  // Refused at once.
  EXPECT_EQ(Make(false, true)->StartCooldown().Text(), autocool::kDevicesNotConfigured);
  EXPECT_EQ(Make(true, false)->StartCooldown().Text(), autocool::kDevicesNotConfigured);
  {
    auto m = Make();
    ASSERT_FALSE(m->StartCooldown());
    ASSERT_TRUE(clock->WaitSleeping(5s));
    EXPECT_EQ(m->StartCooldown().Text(), "autocool is already running");
    EXPECT_EQ(m->GetStatus().Status, "Creating fore vacuum");  // undisturbed
    EXPECT_FALSE(m->Turnoff());
  }
  // Runs that fail at their first checks, back in "Stand-by".
  struct Case {
    const char* name;
    bool on;
    double kelvin;
    bool overrideTemp;
    const char* failCall;
    const char* error;
  } cases[] = {
      {"compressor unreadable", false, 295, true, "compressor.Get", "failed to get compressor status: no bridge"},
      {"on without temperature", true, 0, true, nullptr, "failed to acquire the temperature"},
      {"warm without temperature", false, 0, false, nullptr, "failed to acquire the temperature"},
      {"already cold", false, 3.9, false, nullptr, "system is already cold"},
      {"still warming up", false, 100, false, nullptr, "system is still warming up"},
      {"reset fails", false, 295, true, "ShutDown", "no bridge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices->compressorOn = c.on;
    devices->failures.clear();
    if (c.failCall) devices->failures[c.failCall] = "no bridge";
    temperature = c.kelvin;
    Set([&](dto::AutoCool& s) { s.TemperatureOverride = c.overrideTemp; });
    auto m = Make();
    ASSERT_FALSE(m->StartCooldown());
    ASSERT_TRUE(Finish(*m));
    const auto st = m->GetStatus();
    EXPECT_EQ(st.Status, "Stand-by");
    EXPECT_EQ(st.Error, c.error);
    EXPECT_FALSE(st.Running);
  }
  // With the override set, both temperature checks are skipped.
  devices->failures.clear();
  devices->compressorOn = false;
  Set([](dto::AutoCool& s) { s.TemperatureOverride = true; });
  for (const double kelvin : {3.9, 100.0}) {
    temperature = kelvin;
    auto m = Make();
    ASSERT_FALSE(m->StartCooldown());
    ASSERT_TRUE(clock->WaitSleeping(5s));
    EXPECT_EQ(m->GetStatus().Status, "Creating fore vacuum");
    EXPECT_FALSE(m->Turnoff());
  }
}

TEST_F(ManagerTest, VacuumDeadlineTexts) {
  struct Case {
    const char* name;
    bool pressureOverride;
    double target;
    double rps;
    double pressure;
    bool pressureFails;
    const char* error;
  } cases[] = {
      {"override", true, 1450, 1000, 2000, false, "failed to reach target turbo speed of 1450 RPS, achieved 1000.0"},
      {"override rounding", true, 1450.6, 999.96, 2000, false,
       "failed to reach target turbo speed of 1451 RPS, achieved 1000.0"},
      {"pressure", false, 1450, 5, 2000, false, "pressure could not be reached (2000.0000 hPa, turbo 5.0 Hz)"},
      {"pressure small", false, 1450, 812.25, 0.00123456, false,
       "pressure could not be reached (0.0012 hPa, turbo 812.2 Hz)"},
      {"pressure unreadable", false, 1450, 700, 3000, true,
       "pressure could not be reached (3000.0000 hPa, turbo 700.0 Hz)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restart puts the turbo back at rest, so the spin-down reads 0 and each case's CreateVacuum
    // starts it again.
    devices->Restart();
    devices->rps = c.rps;
    devices->pressure = c.pressure;
    devices->failures.clear();
    if (c.pressureFails) devices->failures["GetPressure"] = "no sensor";
    Set([&](dto::AutoCool& s) {
      s.PressureOverride = c.pressureOverride;
      s.TargetPumpRps = c.target;
      s.TargetPressure = 0.001;
      // With one minute to reach the vacuum, the 10 s polls end at the deadline, which shuts the
      // station down a second time.
      s.TimeToReachVacuumMinutes = 1;
    });
    auto m = Make();
    ASSERT_FALSE(m->StartCooldown());
    ASSERT_TRUE(Finish(*m));
    const auto st = m->GetStatus();
    EXPECT_EQ(st.Status, "Creating vacuum");
    EXPECT_EQ(st.Error, c.error);
    // Six polls of 10 s fit in one minute; then the station is shut down.
    auto calls = devices->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ShutDown"), 2);  // reset and deadline
  }
}

TEST_F(ManagerTest, VacuumReachedByPressureOrBySpeed) {
  // Pressure below target ends the step at the first poll.
  Set([](dto::AutoCool& s) {
    s.PressureOverride = false;
    s.TargetPressure = 0.01;
  });
  // 0.005 hPa is below the 0.01 target, so the first poll already ends the vacuum step.
  devices->pressure = 0.005;
  auto m = Make();
  ASSERT_FALSE(m->StartCooldown());
  ASSERT_TRUE(Finish(*m));
  EXPECT_EQ(m->GetStatus().Status, "Turn on Compressor");
  EXPECT_EQ(m->GetStatus().Error, "");

  // Speed reached but lost after the override wait: polls go on until it holds.
  devices->Restart();
  Set([](dto::AutoCool& s) {
    s.PressureOverride = true;
    s.PressureOverrideTimeMinutes = 1;
  });
  // The 0 lets the spin-down pass at once. 1500 reaches the speed and starts the one-minute
  // override wait, 1200 has lost it, and the two last 1500s hold.
  devices->rpsSequence = {0, 1500, 1200, 1500, 1500};  // spin-down, then four vacuum reads
  auto m2 = Make();
  ASSERT_FALSE(m2->StartCooldown());
  ASSERT_TRUE(Finish(*m2));
  EXPECT_EQ(m2->GetStatus().Status, "Turn on Compressor");
  auto calls = devices->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetRPS"), 5 + 1);  // and the final status query
}

TEST_F(ManagerTest, TurnoffDuringEachWait) {
  using Calls = std::vector<std::string>;
  // Each matcher sees only the calls made since the previous sleep, because the log is cleared
  // before every advance.
  const auto endsWith = [](const char* last) {
    return [last](const Calls& c) { return !c.empty() && c.back() == last; };
  };
  const auto exactly = [](Calls want) { return [want](const Calls& c) { return c == want; }; };
  // The cold run's first sleep is already the wait that case wants.
  const auto first = [](const Calls&) { return true; };
  struct Case {
    const char* name;
    bool cold;
    bool overrideTemp;
    std::function<bool(const Calls&)> inWait;  // the device calls since the previous wait
    const char* error;
  } cases[] = {
      {"backing pump delay", false, true, endsWith("CreateForeVacuum"), "cooldown seems to be canceled"},
      {"ballast valve delay", false, true, endsWith("HasBallastValve"), "cooldown seems to be canceled"},
      {"turbo delay", false, true, endsWith("CloseBallastValve"), "cooldown seems to be canceled"},
      {"turbo spin-down", false, true, exactly({"GetRPS"}), "cooldown seems to be canceled"},
      {"vacuum poll", false, true, endsWith("CreateVacuum"), "cooldown seems to be canceled"},
      {"pressure override wait", false, true, exactly({"GetPressure", "GetRPS"}), "cooldown seems to be canceled"},
      {"temperature override wait", true, true, first, "cooldown canceled"},
      {"temperature poll", true, false, first, "cooldown canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices->Restart();
    devices->compressorOn = c.cold;
    devices->rpsSequence = {100, 0};  // one spin-down wait
    temperature = c.cold ? 100 : 295;
    Set([&](dto::AutoCool& s) { s.TemperatureOverride = c.overrideTemp; });
    auto m = Make();
    ASSERT_FALSE(m->StartCooldown());
    ASSERT_TRUE(clock->WaitSleeping(5s));
    // Moves wake by wake, with the log cleared each time, until the run sleeps in the wait the
    // case names.
    for (int i = 0; !c.inWait(devices->Calls()); ++i) {
      ASSERT_LT(i, 100000);
      devices->Clear();
      clock->AdvanceToNextWake();
      ASSERT_TRUE(clock->WaitSleeping(5s));
    }
    devices->Clear();
    EXPECT_FALSE(m->Turnoff());
    const auto st = m->GetStatus();
    EXPECT_EQ(st.Error, c.error);
    EXPECT_EQ(st.Status, "Resetting Cooldown");
    EXPECT_FALSE(st.Running);
    // Turnoff's compressor.Off and ShutDown, then the snapshot's three reads. No other run call
    // follows the stop.
    EXPECT_EQ(devices->Calls(), (Calls{"compressor.Off", "ShutDown", "GetRPS", "GetPressure", "compressor.Get"}));
    EXPECT_EQ(st.CompressorStatus, "Off");
  }
}

TEST_F(ManagerTest, TwoTurnoffsAtOnceBothWaitAndBothReset) {
  auto m = Make();
  ASSERT_FALSE(m->StartCooldown());
  ASSERT_TRUE(clock->WaitSleeping(5s));
  devices->Clear();
  helpers::Error a, b;
  // Both stops race on one run. Each waits for the run to end and each resets, hence two
  // compressor.Off and two ShutDown.
  std::thread ta([&] { a = m->Turnoff(); });
  std::thread tb([&] { b = m->Turnoff(); });
  ta.join();
  tb.join();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(m->IsRunning());
  EXPECT_EQ(m->GetStatus().Error, "cooldown seems to be canceled");
  auto calls = devices->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "compressor.Off"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ShutDown"), 2);
  // A later start runs again.
  ASSERT_FALSE(m->StartCooldown());
  EXPECT_FALSE(m->Turnoff());
}

TEST_F(ManagerTest, TurnoffWithoutRunOnlyResets) {
  auto m = Make();
  EXPECT_FALSE(m->Turnoff());
  // Without a run a stop is just the reset: compressor off, then shutdown.
  EXPECT_EQ(devices->Calls(), (std::vector<std::string>{"compressor.Off", "ShutDown"}));
  EXPECT_EQ(m->GetStatus().Status, "Resetting Cooldown");
  devices->Clear();
  devices->failures["compressor.Off"] = "refused";
  EXPECT_EQ(m->Turnoff().Text(), "refused");
  EXPECT_EQ(devices->Calls(), std::vector<std::string>{"compressor.Off"});  // no shutdown after a failed switch
}

TEST_F(ManagerTest, StepTimeRefreshedOnlyInRefreshingWaits) {
  auto m = Make();
  ASSERT_FALSE(m->StartCooldown());
  ASSERT_TRUE(clock->WaitSleeping(5s));
  // Backing pump delay (2 min), refreshing.
  clock->Advance(90s);
  ASSERT_TRUE(clock->WaitSleeping(5s));
  EXPECT_EQ(m->GetStatus().StepTime, 90);
  clock->Advance(30s);  // its end
  ASSERT_TRUE(clock->WaitSleeping(5s));
  EXPECT_EQ(m->GetStatus().StepTime, 120);
  // Ballast valve delay (18 min), not refreshing.
  clock->Advance(10min);
  ASSERT_TRUE(clock->WaitSleeping(5s));
  // Ten minutes into the ballast delay the step time still shows the 120 from before.
  EXPECT_EQ(m->GetStatus().StepTime, 120);
  clock->Advance(8min);
  ASSERT_TRUE(clock->WaitSleeping(5s));
  // Turbo delay (5 min), refreshing: counts from the fore-vacuum step.
  clock->Advance(60s);
  ASSERT_TRUE(clock->WaitSleeping(5s));
  // 2 + 18 + 1 minutes gives 1260 s: the turbo delay counts from the start of the fore-vacuum
  // step, not from its own start.
  EXPECT_EQ(m->GetStatus().StepTime, (2 + 18 + 1) * 60);
  clock->Advance(4min);
  // Vacuum polls: 0 throughout.
  ASSERT_TRUE(clock->WaitSleeping(5s));
  EXPECT_EQ(m->GetStatus().Status, "Creating vacuum");
  // The spin-down read 0 because the turbo had not started, so the run went straight to the vacuum
  // polls.
  EXPECT_EQ(m->GetStatus().StepTime, 0);
  clock->Advance(10s);  // first poll: the speed is reached, the override wait starts
  ASSERT_TRUE(clock->WaitSleeping(5s));
  EXPECT_EQ(m->GetStatus().StepTime, 0);
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitSleeping(5s));
  // The first 10 s poll plus 30 s of override wait gives 40.
  EXPECT_EQ(m->GetStatus().StepTime, 40);  // from the start of the vacuum step
  EXPECT_FALSE(m->Turnoff());
}

TEST_F(ManagerTest, ChangedSettingsCountFromTheirNextRead) {
  auto m = Make();
  ASSERT_FALSE(m->StartCooldown());
  ASSERT_TRUE(clock->WaitSleeping(5s));
  // The backing pump delay is already running; the ballast delay is read later.
  Set([](dto::AutoCool& s) { s.DelayBallastValveMinutes = 1; });
  clock->Advance(2min);
  // The run passes through its device calls before it sleeps again: wait for
  // the ballast delay itself, not for any sleeper.
  EXPECT_TRUE(testsupport::Eventually([&] { return clock->SleepLeft() == 1min; }, 5s))
      << "left: " << clock->SleepLeft().count() << " ns";
  EXPECT_FALSE(m->Turnoff());
}

TEST_F(ManagerTest, ThrowingDriversEndTheRunCleanly) {
  testsupport::LogCapture logs;
  devices->throwing = {"CreateForeVacuum"};
  auto m = Make();
  ASSERT_FALSE(m->StartCooldown());
  ASSERT_TRUE(Finish(*m));
  auto st = m->GetStatus();
  EXPECT_FALSE(st.Running);
  // A driver exception ends the run with its message behind "device driver failed: ".
  EXPECT_EQ(st.Error, "device driver failed: CreateForeVacuum exploded");

  // Readings that throw read as failures; a stop still resets.
  devices->throwing = {"GetRPS", "GetPressure", "compressor.Get", "compressor.Off"};
  // Throwing readings in the snapshot come out as 0 and "Unconnected", like failed ones; the
  // throwing compressor.Off comes out as Turnoff's error.
  st = m->GetStatus();
  EXPECT_EQ(st.MainRPS, 0);
  EXPECT_EQ(st.MainPressure, 0);
  EXPECT_EQ(st.CompressorStatus, "Unconnected");
  EXPECT_EQ(m->Turnoff().Text(), "device driver failed: compressor.Off exploded");
  // The run can start again.
  devices->throwing.clear();
  ASSERT_FALSE(m->StartCooldown());
  EXPECT_FALSE(m->Turnoff());
  EXPECT_FALSE(m->IsRunning());
}

TEST_F(ManagerTest, StatusSnapshot) {
  auto m = Make();
  // A negative speed is shown as 0.
  devices->rps = -5;
  devices->pressure = 0.25;
  temperature = 0;
  auto st = m->GetStatus();
  EXPECT_EQ(st.Status, "Stand-by");
  // "None" is the error text while no run has failed.
  EXPECT_EQ(st.Error, "None");
  EXPECT_EQ(st.MainRPS, 0);
  EXPECT_EQ(st.MainPressure, 0.25);
  EXPECT_EQ(st.Temperature, 0);
  EXPECT_EQ(st.CompressorStatus, "Off");
  // Key order and names of the status as JSON.
  EXPECT_EQ(*helpers::json::Encode(st),
            R"({"status":"Stand-by","error":"None","stepTime":0,"mainRps":0,"mainPressure":0.25,"temperature":0,)"
            R"("compressorStatus":"Off","running":false})");
  devices->failures["GetPressure"] = "x";
  devices->failures["compressor.Get"] = "x";
  st = m->GetStatus();
  EXPECT_EQ(st.MainPressure, 0);
  EXPECT_EQ(st.CompressorStatus, "Unconnected");

  // Without a temperature source: 300 K.
  auto bare = std::make_shared<AutoCoolManager>(settings, nullptr, nullptr, clock);
  st = bare->GetStatus();
  EXPECT_EQ(st.Temperature, 300.0);
  EXPECT_EQ(st.CompressorStatus, "Unconnected");
  EXPECT_EQ(st.MainRPS, 0);
}

TEST_F(ManagerTest, StatusQueryBlocksNoOtherCall) {
  auto m = Make();
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false, entered = false;
  // Holds the snapshot's GetRPS inside the hook until the gate opens, so every call below runs
  // while a snapshot is under way.
  devices->onRPS = [&] {
    std::unique_lock lock(gateMu);
    entered = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return open; });
  };
  std::thread query([&] { (void)m->GetStatus(); });
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 5s, [&] { return entered; }));
  }
  // Meanwhile every other call goes through.
  devices->onRPS = nullptr;
  EXPECT_FALSE(m->IsRunning());
  // A start and a stop go through while the snapshot is blocked, so the snapshot holds nothing
  // that they wait for.
  ASSERT_FALSE(m->StartCooldown());
  EXPECT_EQ(m->StartCooldown().Text(), "autocool is already running");
  EXPECT_FALSE(m->Turnoff());
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  query.join();
}

TEST_F(ManagerTest, AbsentDevicesNeverCrash) {
  auto m = Make(false, false);
  EXPECT_EQ(m->Turnoff().Text(), autocool::kDevicesNotConfigured);
  EXPECT_EQ(m->Vent().Text(), autocool::kDevicesNotConfigured);
  EXPECT_EQ(m->GetStatus().Status, "Stand-by");
  auto half = Make(true, false);
  EXPECT_EQ(half->Turnoff().Text(), autocool::kDevicesNotConfigured);
  EXPECT_EQ(half->GetStatus().CompressorStatus, "Off");
}

TEST_F(ManagerTest, Venting) {
  auto m = Make();
  Set([](dto::AutoCool& s) { s.TemperatureOverride = false; });
  temperature = 100;
  // The status already reads "Starting Venting" after this refusal.
  EXPECT_EQ(m->Vent().Text(), "system is still warming up");
  EXPECT_EQ(m->GetStatus().Status, "Starting Venting");
  temperature = 0;
  EXPECT_EQ(m->Vent().Text(), "failed to acquire the temperature");
  temperature = 295;
  devices->failures["Vent"] = "venting not supported";
  EXPECT_EQ(m->Vent().Text(), "venting not supported");
  devices->failures.clear();
  EXPECT_FALSE(m->Vent());
  EXPECT_EQ(m->GetStatus().Status, "System is venting");
}

// Real time: a wait of the longest representable duration still ends at once
// when the run is stopped.
TEST(ManagerRealClock, HugeDelayStopsPromptly) {
  auto settings = std::make_shared<shared::AutoCool>();
  dto::AutoCool s;
  // A delay far beyond the duration range still gives a run that can be stopped.
  s.BackingPumpDelayMinutes = 1e300;  // clamped to the duration range
  settings->ParseConfig(s);
  auto devices = std::make_shared<Devices>();
  auto m = std::make_shared<AutoCoolManager>(settings, std::make_shared<FakeCompressor>(devices),
                                             std::make_shared<FakeMain>(devices));
  ASSERT_FALSE(m->StartCooldown());
  // By CreateForeVacuum the run is in, or about to enter, the huge backing pump delay.
  ASSERT_TRUE(devices->WaitCall("CreateForeVacuum", 5s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->Turnoff());
  // The stop ends that wait in under 2 s of real time instead of waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(m->GetStatus().Error, "cooldown seems to be canceled");
}

TEST(ManagerFactory, DriversByKindAndAddress) {
  testsupport::LogCapture logs;
  struct Case {
    const char* compressorType;
    const char* compressorIp;
    const char* mainType;
    const char* mainIp;
    const char* compressorStatus;
    std::vector<std::string> warnings;
  } cases[] = {
      {"F20", "", "Tolva", "", "Unconnected", {}},
      {"f20",
       "127.0.0.1",
       "Tolva",
       "",
       "Unconnected",
       {"failed to create compressor error=\"unknown compressor type: f20\""}},
      {"F20",
       "bridge.local",
       "Edwards",
       "",
       "Unconnected",
       {"failed to create compressor error=\"invalid IP address: \\\"bridge.local\\\"\""}},
      {"CNA11",
       "",
       "tolva",
       "127.0.0.1",
       "Unconnected",
       {"failed to create main pump error=\"unknown main type: tolva\""}},
      {"AttoCube", "127.0.0.1", "Edwards", "", "Unconnected", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.compressorType) + " " + c.mainType);
    auto settings = std::make_shared<shared::AutoCool>();
    dto::AutoCool s;
    s.CompressorType = c.compressorType;
    s.CompressorIp = c.compressorIp;
    s.MainType = c.mainType;
    s.MainIp = c.mainIp;
    settings->ParseConfig(s);
    const std::size_t before = logs.Lines().size();
    auto m = autocool::NewAutoCoolManagerFromSettings(settings);
    auto lines = logs.Lines();
    std::vector<std::string> warnings;
    for (std::size_t i = before; i < lines.size(); ++i) {
      const auto at = lines[i].find("WARN ");
      // Keeps the text after "WARN " and drops the line's final character.
      if (at != std::string::npos) warnings.push_back(lines[i].substr(at + 5, lines[i].size() - at - 6));
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(m->StartCooldown().Text(), autocool::kDevicesNotConfigured);
    // The ADS compressor is built unconnected and reads as such.
    EXPECT_EQ(m->GetStatus().CompressorStatus, c.compressorStatus);
  }
  // Both kinds known and both addresses numeric: both drivers.
  auto kinds = autocool::NewCompressorDriver("CNA11", "10.0.0.2", 80);
  EXPECT_TRUE(kinds.Ok());
  EXPECT_TRUE(autocool::NewMainDriver("Edwards", "10.0.0.3", 80).Ok());
  EXPECT_EQ(autocool::NewMainDriver("Other", "10.0.0.3", 80).Err().Text(), "unknown main type: Other");
}

}  // namespace
