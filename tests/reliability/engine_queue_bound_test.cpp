// The engine queue's bound holds whatever the logging threads do: with the
// only target stuck in Write, threads that each log a few records and end
// keep coming, eight at a time. Under each policy for a full queue, the
// records waiting never exceed MaxQueueSize and the process's memory stays
// flat: the rings of ended threads are given back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/Core.h"
#include "support/engine_doubles.h"
#include "support/reliability_support.h"

namespace orvik {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::int64_t queueBound = 1000;

enum class Policy { DropAtEngine, WaitAtEngine, DropAtTarget };

struct Case {
  const char* name;
  Policy policy;
};

// Runs the churn for `length` and returns what went wrong ("" when
// nothing did).
std::string churn(Policy policy, std::chrono::milliseconds length) {
  std::vector<Option> opts = {MaxQueueSize(queueBound), OnLoggerError([](const Error&) {})};
  auto keepMarkers = [](const LogRec& rec) { return !rec.IsFlushMarker(); };
  switch (policy) {
    case Policy::DropAtEngine:
      opts.push_back(
          OnQueueFull([&](const LogRec& rec, std::int64_t) { return keepMarkers(rec); }));
      break;
    case Policy::WaitAtEngine:
      opts.push_back(EnqueueTimeout(1ms));
      break;
    case Policy::DropAtTarget:
      opts.push_back(OnTargetQueueFull(
          [&](Target&, const LogRec& rec, std::int64_t) { return keepMarkers(rec); }));
      break;
  }
  auto made = NewFromOptions(opts);
  if (!made.ok()) return made.error().Message();
  auto eng = std::move(made).value();
  auto stuck = std::make_shared<RecordingTarget>();
  stuck->block = true;
  if (Error e = eng->AddTarget(stuck, "stuck", std::make_shared<StdFilter>(Level::Trace, Level{}),
                               std::make_shared<TestFormatter>(), 100)) {
    return e.Message();
  }
  detail::Core& core = eng->core();
  std::atomic<bool> stop{false};
  std::size_t maxLen = 0;
  std::int64_t maxCharged = 0;
  std::thread watch([&] {
    while (!stop.load()) {
      maxLen = std::max(maxLen, core.QueueLen());
      maxCharged = std::max(maxCharged, core.intake->Charged());
      std::this_thread::sleep_for(200us);
    }
  });
  std::int64_t made_threads = 0;
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        const Logger log = eng->NewLogger();
        for (int i = 0; i < 200; ++i) log.Info("churn", Int("i", i), String("k", "value"));
      });
    }
    for (auto& t : ts) t.join();
    made_threads += 8;
  }
  stop = true;
  watch.join();
  std::string why;
  if (maxLen > static_cast<std::size_t>(queueBound)) {
    why += "queue length " + std::to_string(maxLen) + " above the bound; ";
  }
  if (maxCharged > queueBound) why += "budget " + std::to_string(maxCharged) + " above the bound; ";
  std::printf("%lld threads, at most %zu records waiting\n", static_cast<long long>(made_threads),
              maxLen);
  std::fflush(stdout);
  if (made_threads < 16) why += "only " + std::to_string(made_threads) + " threads ran; ";
  stuck->Release();
  // The flush's marker waits for room no longer than the engine's enqueue
  // time-out (1 ms under WaitAtEngine), then the flush waits out its whole
  // context for a marker that was never queued: let the backlog drain first.
  const auto drainBy = std::chrono::steady_clock::now() + 30s;
  while (core.QueueLen() != 0 && std::chrono::steady_clock::now() < drainBy) {
    std::this_thread::sleep_for(1ms);
  }
  if (Error e = eng->FlushWithTimeout(Context::WithTimeout(30s))) why += e.Message() + "; ";
  if (core.QueueLen() != 0) why += "records left after the flush; ";
  (void)eng->Shutdown();
  return why;
}

class EngineQueueBound : public ::testing::TestWithParam<Case> {};

TEST_P(EngineQueueBound, ChurningThreadsAgainstAStuckTargetStayWithinTheBound) {
  const Policy policy = GetParam().policy;
  const auto length = std::chrono::milliseconds(Scaled(2000, 500));
  if (Sanitized) {
    // Sanitizers keep freed memory in quarantine: the bound on records
    // only, in this process.
    const std::string why = churn(policy, length);
    EXPECT_EQ(why, "");
    return;
  }
  const std::int64_t before = CurrentRssBytes();
  const ChildRun run = RunInChild(
      [&] {
        const std::string why = churn(policy, length);
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        return why.empty();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(run.ok) << run.why;
  std::printf("peak memory %lld MiB above the start\n",
              static_cast<long long>((run.peakRssBytes - before) >> 20));
  EXPECT_LT(run.peakRssBytes - before, std::int64_t{64} << 20)
      << ((run.peakRssBytes - before) >> 20) << " MiB more than before";
}

INSTANTIATE_TEST_SUITE_P(Policies, EngineQueueBound,
                         ::testing::Values(Case{"DropAtEngine", Policy::DropAtEngine},
                                           Case{"WaitAtEngine", Policy::WaitAtEngine},
                                           Case{"DropAtTarget", Policy::DropAtTarget}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvik
