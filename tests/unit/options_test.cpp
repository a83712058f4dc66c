/*
 * Covers how options reach an engine and how two of its settings behave in use. Options are
 * applied in the order given and end up in the engine's options(), which the tests read back. The
 * buffer test instead borrows and releases buffers, and tells by address and capacity whether one
 * came back from the pool.
 */
#include <gtest/gtest.h>

#include "stack/Stack.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(Options, DefaultsAndTheFirstFailingOptionWins) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  const Options& o = eng->options();
  EXPECT_EQ(o.maxQueueSize, 1000);
  EXPECT_EQ(o.enqueueTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.shutdownTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.flushTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.maxPooledBuffer, 1048576);
  EXPECT_FALSE(o.useSyncMapLevelCache);
  EXPECT_FALSE(o.disableBufferPool);

  bool laterApplied = false;
  // The first option is valid, the second fails, and the third only records whether it was run.
  // New returns the second one's error and never reaches the third.
  auto bad = New(MaxQueueSize(5), MaxQueueSize(-1), Option([&](Options&) {
                   laterApplied = true;
                   return Error();
                 }));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "size cannot be less than zero");
  EXPECT_FALSE(laterApplied);

  // Zero is the smallest size accepted, as only negative sizes are refused.
  auto zero = MustNew({MaxQueueSize(0), EnqueueTimeout(std::chrono::milliseconds(5))});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->options().maxQueueSize, 0);
  EXPECT_EQ(zero->options().enqueueTimeout, std::chrono::milliseconds(5));
}

TEST(Options, StackFilterAlwaysHoldsTheEngineNamesAndSkipsEmptyOnes) {
  const std::string& pkg = detail::OrvikPackage();
  const std::set<std::string, std::less<>> engineNames{pkg, pkg + "/targets", pkg + "/formatters"};
  auto plain = MustNew({});
  ASSERT_TRUE(plain && plain->options().stackFilter);
  EXPECT_EQ(*plain->options().stackFilter, engineNames);

  // Several StackFilter options add up: the second one holds just an empty name, and it neither
  // adds an entry nor drops "app/store".
  auto extra = MustNew({StackFilter({"", "app/store"}), StackFilter(std::vector<std::string>{""})});
  ASSERT_TRUE(extra && extra->options().stackFilter);
  auto want = engineNames;
  want.insert("app/store");
  EXPECT_EQ(*extra->options().stackFilter, want);
}

TEST(Buffers, CapacityBelowTheLimitIsPooledAndAtTheLimitIsNot) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto b = eng->BorrowBuffer();
  // One byte below the default maxPooledBuffer of 1048576, the largest capacity that is still
  // pooled.
  b->Reserve(1048575);
  ASSERT_EQ(b->Capacity(), 1048575u);
  b->Append("xyz");
  // Remembers the address, so that getting the same buffer back proves reuse. Its length must then
  // be 0, although "xyz" was left in it.
  Buffer* kept = b.get();
  eng->ReleaseBuffer(std::move(b));
  auto again = eng->BorrowBuffer();
  EXPECT_EQ(again.get(), kept);
  EXPECT_EQ(again->Len(), 0u);

  auto big = std::make_unique<Buffer>();
  big->Reserve(1048576);
  ASSERT_EQ(big->Capacity(), 1048576u);
  eng->ReleaseBuffer(std::move(big));
  auto next = eng->BorrowBuffer();  // the pool is empty again: a fresh buffer
  EXPECT_LT(next->Capacity(), 1048576u);

  auto off = MustNew({DisableBufferPool()});
  ASSERT_TRUE(off);
  auto c = off->BorrowBuffer();
  // The larger capacity marks this buffer, so a smaller one on the next borrow shows that it was
  // not kept.
  c->Reserve(4096);
  off->ReleaseBuffer(std::move(c));
  auto d = off->BorrowBuffer();
  EXPECT_LT(d->Capacity(), 4096u);
}

}  // namespace
}  // namespace orvik
