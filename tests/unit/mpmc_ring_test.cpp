#include "engine/MpmcRing.h"

#include <gtest/gtest.h>

#include <atomic>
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
  for (std::uint64_t i = 1; i <= pushes; ++i) {
    while (ring.Size() >= ring.Cells()) std::this_thread::yield();
    if (!ring.TryPush(i)) {
      ++falseFull;
      while (!ring.TryPush(i)) std::this_thread::yield();
    }
  }
  stop = true;
  for (auto& t : consumers) t.join();
  EXPECT_EQ(falseFull, 0u);
  EXPECT_EQ(popped.load(), pushes);
  EXPECT_EQ(sum.load(), pushes * (pushes + 1) / 2);
}

}  // namespace
}  // namespace orvik::detail
