#include "engine/MpmcRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvik::detail {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t pushes = 200000;
#else
constexpr std::uint64_t pushes = 2000000;
#endif

// One producer, several consumers, two cells. The producer pushes only
// when the ring is not full by its positions (tail - head below the cell
// count, and only it moves the tail), so every push must succeed, also when
// it meets a cell whose pop a consumer has claimed but not yet finished.
// Consumers are more than the CPUs so that some are preempted inside a pop.
// Before the fix such a push reported the ring full.
TEST(MpmcRing, PushIntoACellWhosePopIsInProgressIsNotFull) {
  MpmcRing<std::uint64_t> ring(2);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> popped{0};
  std::atomic<std::uint64_t> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 6; ++c) {
    consumers.emplace_back([&] {
      std::uint64_t v = 0;
      std::uint64_t mine = 0;
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (ring.TryPop(v)) {
          mine += v;
          ++n;
        } else {
          std::this_thread::yield();  // leave the CPU to the producer now and then
        }
      }
      while (ring.TryPop(v)) {
        mine += v;
        ++n;
      }
      sum += mine;
      popped += n;
    });
  }
  std::uint64_t falseFull = 0;
  // At most `pushes`, and at most a few seconds on a small, busy machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::uint64_t pushed = 0;
  for (std::uint64_t i = 1; i <= pushes; ++i, ++pushed) {
    if ((i & 1023) == 0 && std::chrono::steady_clock::now() >= until) break;
    while (ring.Size() >= ring.Cells()) std::this_thread::yield();
    if (!ring.TryPush(i)) {
      ++falseFull;
      while (!ring.TryPush(i)) std::this_thread::yield();
    }
  }
  stop = true;
  for (auto& t : consumers) t.join();
  EXPECT_EQ(falseFull, 0u) << "in " << pushed << " pushes";
  EXPECT_GT(pushed, 10000u) << "pushes in the time given";
  EXPECT_EQ(popped.load(), pushed);
  EXPECT_EQ(sum.load(), pushed * (pushed + 1) / 2);
}

}  // namespace
}  // namespace orvik::detail
