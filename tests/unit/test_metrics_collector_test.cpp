/*
 * Checks that the test metrics collector hands out counters and gauges by kind and name, and that
 * Get reads their current values back as one set of numbers. Handles are shared: a change made
 * through one is seen by later reads and by other holders of the same kind and name. The last test
 * runs requests, updates and reads on several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvik/test/TestMetricsCollector.h"

namespace orvik::test {
namespace {

bool allZero(const TestMetrics& m) {
  return m.QueueSize == 0 && m.Logged == 0 && m.Errors == 0 && m.Dropped == 0 && m.Blocked == 0;
}

TEST(TestMetricsCollector, UnknownNameReadsZeros) {
  auto c = NewTestMetricsCollector();
  EXPECT_TRUE(allZero(c->Get("nobody")));
  // Registering one name must not make another appear, so the unknown name is read again
  // afterwards.
  ASSERT_TRUE(c->LoggedCounter("stdout").ok());
  EXPECT_TRUE(allZero(c->Get("nobody")));
}

TEST(TestMetricsCollector, SameKindAndNameGiveOneHandle) {
  auto c = NewTestMetricsCollector();
  auto a = c->LoggedCounter("stdout");
  auto b = c->LoggedCounter("stdout");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  a.value()->Inc();
  b.value()->Inc();
  EXPECT_EQ(c->Get("stdout").Logged, 2);
}

// Each kind reads back into its own member, and only there; the same name
// under another kind, or another name, is untouched.
TEST(TestMetricsCollector, KindsAndNamesAreIndependent) {
  using Req = Result<std::shared_ptr<Counter>> (TestMetricsCollector::*)(std::string_view);
  // Pairs each request method with the result member it should feed, through member pointers, so
  // one loop body covers the four counters; the gauge has a different return type and is requested
  // separately.
  struct Case {
    const char* kind;
    Req request;
    double TestMetrics::*member;
  };
  const Case cases[] = {
      {"logged", &TestMetricsCollector::LoggedCounter, &TestMetrics::Logged},
      {"errors", &TestMetricsCollector::ErrorCounter, &TestMetrics::Errors},
      {"dropped", &TestMetricsCollector::DroppedCounter, &TestMetrics::Dropped},
      {"blocked", &TestMetricsCollector::BlockedCounter, &TestMetrics::Blocked},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    auto c = NewTestMetricsCollector();
    // All kinds are registered under the same name before one is changed, so an amount landing in
    // the wrong kind would have a place to show up.
    for (const Case& other : cases) ASSERT_TRUE(((*c).*other.request)("stdout").ok());
    ASSERT_TRUE(c->QueueSizeGauge("stdout").ok());
    ((*c).*tc.request)("stdout").value()->Add(7);
    TestMetrics expected;
    expected.*tc.member = 7;
    TestMetrics got = c->Get("stdout");
    EXPECT_EQ(got.QueueSize, expected.QueueSize);
    EXPECT_EQ(got.Logged, expected.Logged);
    EXPECT_EQ(got.Errors, expected.Errors);
    EXPECT_EQ(got.Dropped, expected.Dropped);
    EXPECT_EQ(got.Blocked, expected.Blocked);
    EXPECT_TRUE(allZero(c->Get("discard")));
  }
}

TEST(TestMetricsCollector, HandleArithmetic) {
  auto c = NewTestMetricsCollector();
  auto g = c->QueueSizeGauge("q").value();
  g->Set(5);
  g->Add(2);
  g->Sub(3);
  EXPECT_EQ(c->Get("q").QueueSize, 4);
  g->Set(-1.5);
  EXPECT_EQ(c->Get("q").QueueSize, -1.5);

  // Three increments and a half make 3.5, and adding -4 then takes the counter below zero to -0.5.
  auto n = c->ErrorCounter("q").value();
  n->Inc();
  n->Inc();
  n->Inc();
  n->Add(0.5);
  EXPECT_EQ(c->Get("q").Errors, 3.5);
  n->Add(-4);  // counters take negative amounts as given
  EXPECT_EQ(c->Get("q").Errors, -0.5);
}

TEST(TestMetricsCollector, CountsExactUpToTwoToThe53) {
  auto c = NewTestMetricsCollector();
  auto n = c->LoggedCounter("big").value();
  // Above 2^53 a double can no longer hold every whole number, so an increment could be lost.
  // Starting two below it, both increments must still count.
  n->Add(9007199254740990.0);  // 2^53 - 2
  n->Inc();
  n->Inc();
  EXPECT_EQ(c->Get("big").Logged, 9007199254740992.0);
}

// Requests for new and known names, increments and reads all at once: the
// tables and handles are locked, so the count is exact and race-free.
TEST(TestMetricsCollector, ConcurrentRequestsIncrementsAndReads) {
  auto c = NewTestMetricsCollector();
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)c->Get("shared");
      (void)c->Get("n0-0");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        c->LoggedCounter("shared").value()->Inc();
        // Each writer uses 50 gauge names of its own, 200 in all, so the first 50 rounds add new
        // entries while the later ones look up known ones.
        c->QueueSizeGauge("n" + std::to_string(t) + "-" + std::to_string(i % 50)).value()->Set(i);
      }
    });
  }
  // The writers are joined before the flag is set, so the reader keeps reading for as long as they
  // run. The reader must be joined too, as destroying a joinable thread ends the program.
  for (auto& w : writers) w.join();
  stop.store(true);
  reader.join();
  // Four writers with 2000 increments each must give exactly 8000; a lost update would leave less.
  EXPECT_EQ(c->Get("shared").Logged, threads * perThread);
}

}  // namespace
}  // namespace orvik::test
