// The periodic queue samplers: their periods, and that none outlives its
// host or the engine. Absence is checked against a second engine whose
// sampler serves as the clock, so no test sleeps.
#include <gtest/gtest.h>

#include "metrics_doubles.h"
#include "orvik/Orvik.h"

namespace orvik::metricstest {
namespace {

using std::chrono::milliseconds;

// Attaches `c` after construction, or with `asOption` through the option.
std::unique_ptr<Orvik> engineWith(std::shared_ptr<MetricsCollector> c, std::int64_t period,
                                  bool asOption = false) {
  auto e = asOption ? New(OnLoggerError([](const Error&) {}), WithMetricsCollector(c, period))
                    : New(OnLoggerError([](const Error&) {}));
  EXPECT_TRUE(e.ok());
  if (!e.ok()) return nullptr;
  if (!asOption) {
    EXPECT_FALSE(e.value()->SetMetricsCollector(std::move(c), period));
  }
  return std::move(e.value());
}

Error add(Orvik& o, std::shared_ptr<Target> t, const std::string& name) {
  return o.AddTarget(std::move(t), name, std::make_shared<StdFilter>(Level::Info, Level{}),
                     std::make_shared<MsgFormatter>(), 10);
}

// A 250 ms sampler on its own engine: `Ticks(n)` returns once it has set its
// gauge n more times, a little over n * 250 ms from now.
struct Clock {
  std::shared_ptr<RecCollector> c = std::make_shared<RecCollector>();
  std::unique_ptr<Orvik> o = engineWith(c, 250);
  bool Ticks(int n) {
    auto g = c->H("queue", "_orvik");
    return g->WaitSets(g->Sets() + n);
  }
};

milliseconds shortestGap(const std::vector<std::chrono::steady_clock::time_point>& times) {
  auto gap = milliseconds::max();
  for (std::size_t i = 1; i < times.size(); ++i) {
    gap = std::min(gap, std::chrono::duration_cast<milliseconds>(times[i] - times[i - 1]));
  }
  return gap;
}

// Timers never fire early, so a gap shorter than 250 ms means a shorter
// period; periods of 0 and below would sample without pause.
TEST(MetricsUpdaters, PeriodsBelow250BecomeTwoHundredFifty) {
  for (bool asOption : {false, true}) {
    for (std::int64_t period : {250, 100, 1, -5}) {
      SCOPED_TRACE(testing::Message() << period << (asOption ? " as option" : ""));
      auto c = std::make_shared<RecCollector>();
      auto o = engineWith(c, period, asOption);
      ASSERT_TRUE(o);
      ASSERT_FALSE(add(*o, std::make_shared<SteeredTarget>(), "t"));
      ASSERT_TRUE(c->H("queue", "t")->WaitSets(3));
      ASSERT_TRUE(c->H("queue", "_orvik")->WaitSets(3));
      EXPECT_GE(shortestGap(c->H("queue", "t")->SetTimes()), milliseconds(249));
      EXPECT_GE(shortestGap(c->H("queue", "_orvik")->SetTimes()), milliseconds(249));
      EXPECT_FALSE(o->Shutdown());
    }
  }
}

TEST(MetricsUpdaters, PeriodZeroBecomesFifteenSeconds) {
  Clock clock;
  ASSERT_TRUE(clock.o);
  auto c = std::make_shared<RecCollector>();
  auto o = engineWith(c, 0);
  auto viaOption = std::make_shared<RecCollector>();
  auto o2 = engineWith(viaOption, 0, true);
  ASSERT_TRUE(o && o2);
  ASSERT_FALSE(add(*o, std::make_shared<SteeredTarget>(), "t"));
  ASSERT_FALSE(add(*o2, std::make_shared<SteeredTarget>(), "t"));
  ASSERT_TRUE(clock.Ticks(4));
  for (RecCollector* rc : {c.get(), viaOption.get()}) {
    EXPECT_EQ(rc->H("queue", "t")->Sets(), 0);
    EXPECT_EQ(rc->H("queue", "_orvik")->Sets(), 0);
  }
  EXPECT_FALSE(o->Shutdown());
  EXPECT_FALSE(o2->Shutdown());
}

// The sampler started for a host whose target then fails Init is stopped
// with the discarded host.
TEST(MetricsUpdaters, HostWhoseInitFailsLeavesNoSampler) {
  Clock clock;
  ASSERT_TRUE(clock.o);
  auto c = std::make_shared<RecCollector>();
  auto o = engineWith(c, 250);
  ASSERT_TRUE(o);
  auto bad = std::make_shared<SteeredTarget>();
  bad->initErr = Error::New("cannot start");
  EXPECT_TRUE(add(*o, bad, "bad"));
  EXPECT_EQ(bad->Inits(), 1);
  ASSERT_TRUE(clock.Ticks(4));
  EXPECT_EQ(c->H("queue", "bad")->Sets(), 0);
  EXPECT_GE(c->H("queue", "_orvik")->Sets(), 1);
  EXPECT_FALSE(o->Shutdown());
}

TEST(MetricsUpdaters, NoSamplerRunsAfterShutdown) {
  Clock clock;
  ASSERT_TRUE(clock.o);
  auto c = std::make_shared<RecCollector>();
  auto o = engineWith(c, 250);
  ASSERT_TRUE(o);
  ASSERT_FALSE(add(*o, std::make_shared<SteeredTarget>(), "t"));
  ASSERT_TRUE(c->H("queue", "t")->WaitSets(1));
  ASSERT_TRUE(c->H("queue", "_orvik")->WaitSets(1));
  ASSERT_FALSE(o->Shutdown());
  const int hostSets = c->H("queue", "t")->Sets();
  const int engineSets = c->H("queue", "_orvik")->Sets();
  ASSERT_TRUE(clock.Ticks(4));
  EXPECT_EQ(c->H("queue", "t")->Sets(), hostSets);
  EXPECT_EQ(c->H("queue", "_orvik")->Sets(), engineSets);
}

// Attaching again ends the old record's sampler; the new one samples.
TEST(MetricsUpdaters, ReattachingReplacesTheEngineSampler) {
  auto first = std::make_shared<RecCollector>();
  auto o = engineWith(first, 250);
  ASSERT_TRUE(o);
  ASSERT_TRUE(first->H("queue", "_orvik")->WaitSets(1));
  auto second = std::make_shared<RecCollector>();
  ASSERT_FALSE(o->SetMetricsCollector(second, 250));
  const int before = first->H("queue", "_orvik")->Sets();
  ASSERT_TRUE(second->H("queue", "_orvik")->WaitSets(3));
  // The old sampler may finish the pass it was in, no more.
  EXPECT_LE(first->H("queue", "_orvik")->Sets(), before + 1);
  EXPECT_FALSE(o->Shutdown());
}

}  // namespace
}  // namespace orvik::metricstest
