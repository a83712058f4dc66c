#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/RecQueue.h"
#include "support/engine_doubles.h"

namespace orvik::detail {
namespace {

using namespace std::chrono_literals;
using orvik::testing::Event;

// Records tagged through their level ID: producer in the high bits,
// sequence number in the low bits.
RecRef tagged(RecordPool& pool, LevelID tag) {
  RecRef r(pool.Acquire());
  RecAccess::level(*r).ID = tag;
  return r;
}

TEST(RecQueue, FifoWithinCapacityAndTryOperations) {
  RecordPool pool;
  Signal quit;
  RecQueue q(3, &quit);
  EXPECT_EQ(q.Capacity(), 3);
  for (LevelID i = 1; i <= 3; ++i) {
    RecRef r = tagged(pool, i);
    ASSERT_TRUE(q.TryPut(r));
    EXPECT_FALSE(r);  // the reference moved into the queue
  }
  RecRef extra = tagged(pool, 4);
  EXPECT_FALSE(q.TryPut(extra));
  EXPECT_TRUE(extra);  // still the caller's
  EXPECT_EQ(q.Len(), 3u);
  for (LevelID i = 1; i <= 3; ++i) {
    RecRef out;
    ASSERT_TRUE(q.TryTake(out));
    EXPECT_EQ(out->Level().ID, i);
  }
  RecRef none;
  EXPECT_FALSE(q.TryTake(none));
  EXPECT_EQ(q.Len(), 0u);
}

TEST(RecQueue, TimedPutOnFullQueueTimesOutAndKeepsTheRecord) {
  RecordPool pool;
  Signal quit;
  RecQueue q(1, &quit);
  RecRef a = tagged(pool, 1);
  ASSERT_TRUE(q.TryPut(a));
  RecRef b = tagged(pool, 2);
  const auto start = Clock::now();
  EXPECT_EQ(q.PutUntil(b, Clock::now() + 30ms, false), RecQueue::PutResult::TimedOut);
  EXPECT_GE(Clock::now() - start, 30ms);
  ASSERT_TRUE(b);
  // Room that comes while a producer waits lets it in.
  std::thread taker([&] {
    RecRef out;
    q.Take(out);
  });
  EXPECT_EQ(q.PutUntil(b, Clock::now() + 10s, false), RecQueue::PutResult::Ok);
  taker.join();
  EXPECT_EQ(q.Len(), 1u);
}

// A taker that frees one slot and then stalls (a slow target's worker)
// still lets a waiting producer in long before its time-out.
TEST(RecQueue, RoomLeftByAStalledTakerIsFoundSoon) {
  RecordPool pool;
  Signal quit;
  RecQueue q(8, &quit);
  for (LevelID i = 0; i < 8; ++i) {
    RecRef r = tagged(pool, i);
    ASSERT_TRUE(q.TryPut(r));
  }
  Event waiting;
  RecQueue::PutResult res = RecQueue::PutResult::TimedOut;
  std::chrono::steady_clock::duration took{};
  std::thread producer([&] {
    RecRef r = tagged(pool, 99);
    waiting.Set();
    const auto start = Clock::now();
    res = q.PutUntil(r, Clock::now() + 60s, false);
    took = Clock::now() - start;
  });
  ASSERT_TRUE(waiting.Wait());
  RecRef out;
  ASSERT_TRUE(q.TryTake(out));  // 7 left: above half, no batch wake-up
  producer.join();
  EXPECT_EQ(res, RecQueue::PutResult::Ok);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(q.Len(), 8u);
}

TEST(RecQueue, CapacityZeroAcceptsOnlyWhileATakerWaits) {
  RecordPool pool;
  Signal quit;
  RecQueue q(0, &quit);
  RecRef r = tagged(pool, 7);
  EXPECT_FALSE(q.TryPut(r));
  EXPECT_EQ(q.PutUntil(r, Clock::now() + 20ms, false), RecQueue::PutResult::TimedOut);

  LevelID got = 0;
  std::thread taker([&] {
    RecRef out;
    if (q.Take(out)) got = out->Level().ID;
  });
  // Succeeds exactly when the taker is parked in Take.
  EXPECT_EQ(q.PutUntil(r, Clock::now() + 10s, false), RecQueue::PutResult::Ok);
  taker.join();
  EXPECT_EQ(got, 7u);
  RecRef again = tagged(pool, 8);
  EXPECT_FALSE(q.TryPut(again));
}

TEST(RecQueue, QuitWakesTakersAndStoppablePutters) {
  RecordPool pool;
  Signal quit;
  RecQueue q(1, &quit);
  bool took = true;
  std::thread taker([&] {
    RecRef out;
    took = q.Take(out);
  });
  quit.Close();
  taker.join();
  EXPECT_FALSE(took);
  // The taker is gone for good: puts are refused, even those that would
  // not stop on quit themselves.
  RecRef late = tagged(pool, 1);
  EXPECT_FALSE(q.TryPut(late));
  EXPECT_EQ(q.PutUntil(late, NoDeadline, false), RecQueue::PutResult::Quit);

  // A record queued before the taker saw quit is still handed out, then
  // Take reports quit.
  Signal quit2;
  RecQueue q2(1, &quit2);
  RecRef full = tagged(pool, 2), b = tagged(pool, 3);
  ASSERT_TRUE(q2.TryPut(full));
  EXPECT_EQ(q2.PutUntil(b, Clock::now() + 10ms, false), RecQueue::PutResult::TimedOut);
  quit2.Close();
  EXPECT_EQ(q2.PutUntil(b, NoDeadline, true), RecQueue::PutResult::Quit);
  RecRef out;
  EXPECT_TRUE(q2.Take(out));
  EXPECT_FALSE(q2.Take(out));
}

// A producer waiting on a full queue whose taker then quits for good is let
// go at once, for every capacity (rendezvous, locked and lock-free ones);
// it used to wait out its whole time-out.
TEST(RecQueue, TakerThatQuitsReleasesWaitingProducers) {
  for (std::int64_t cap : {0, 1, 4}) {
    SCOPED_TRACE(cap);
    RecordPool pool;
    Signal quit;
    RecQueue q(cap, &quit);
    for (std::int64_t i = 0; i < cap; ++i) {
      RecRef r = tagged(pool, 1);
      ASSERT_TRUE(q.TryPut(r));
    }
    RecQueue::PutResult res = RecQueue::PutResult::Ok;
    std::chrono::steady_clock::duration took{};
    std::thread producer([&] {
      RecRef r = tagged(pool, 2);
      const auto start = Clock::now();
      res = q.PutUntil(r, Clock::now() + 30s, false);
      took = Clock::now() - start;
    });
    std::this_thread::sleep_for(20ms);
    quit.Close();
    if (cap == 0) {
      RecRef out;
      EXPECT_FALSE(q.Take(out));  // nothing queued: the taker quits and closes
    } else {
      q.Close();  // a taker that quits with records left (a host worker)
    }
    producer.join();
    EXPECT_EQ(res, RecQueue::PutResult::Quit);
    EXPECT_LT(took, 10s);
  }
}

TEST(RecQueue, ManyProducersLoseDuplicateAndReorderNothing) {
  constexpr int producers = 8;
  constexpr LevelID perProducer = 4000;
  RecordPool pool;
  Signal quit;
  RecQueue q(16, &quit);
  std::vector<std::thread> ts;
  for (int p = 0; p < producers; ++p) {
    ts.emplace_back([&, p] {
      for (LevelID i = 0; i < perProducer; ++i) {
        RecRef r = tagged(pool, (LevelID(p) << 32) | i);
        // Half the producers only ever wait; the others try first.
        if (p % 2 == 0 && q.TryPut(r)) continue;
        ASSERT_EQ(q.PutUntil(r, Clock::now() + 20s, false), RecQueue::PutResult::Ok);
      }
    });
  }
  std::vector<LevelID> next(producers, 0);
  for (LevelID n = 0; n < producers * perProducer; ++n) {
    RecRef out;
    ASSERT_TRUE(q.Take(out));
    const LevelID tag = out->Level().ID;
    const auto p = static_cast<std::size_t>(tag >> 32);
    ASSERT_LT(p, next.size());
    ASSERT_EQ(tag & 0xffffffffu, next[p]) << "producer " << p;
    ++next[p];
  }
  for (auto& t : ts) t.join();
  for (LevelID n : next) EXPECT_EQ(n, perProducer);
  RecRef none;
  EXPECT_FALSE(q.TryTake(none));
}

TEST(RecordPool, LastReferenceReturnsTheRecordEmptied) {
  RecordPool pool;
  LogRec* first = nullptr;
  {
    RecRef r(pool.Acquire());
    first = r.get();
    RecAccess::msg(*r) = "some message that is long enough to allocate";
    RecRef copy = r;
    r.reset();
    EXPECT_EQ(copy->Msg(), "some message that is long enough to allocate");
  }
  RecRef again(pool.Acquire());
  EXPECT_EQ(again.get(), first);
  EXPECT_TRUE(again->Msg().empty());
  EXPECT_GE(RecAccess::msg(*again).capacity(), 40u);
}

}  // namespace
}  // namespace orvik::detail
