/*
 * Drives the engine queue and a target's queue into overflow and checks what each callback answer
 * leads to: true drops the record without an error, false waits and reports a time-out if no room
 * appears. A target blocked inside Write backs up its own queue, which stalls the engine worker
 * and then fills the engine queue. The tests wait on events between records, so each one is in its
 * place before the next is logged.
 */
#include <gtest/gtest.h>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

// Holds the engine worker inside the host-queue-full callback until the
// test lets it go, so that the engine queue fills up deterministically.
struct HeldWorker {
  Event entered;
  Event release;
  // The callback captures this, so the object must outlive the engine. The tests declare it before
  // the engine, which means it is destroyed after it.
  TargetQueueFullCallback Callback() {
    return [this](Target&, const LogRec& rec, std::int64_t) {
      if (rec.Msg() != "2") return false;  // wait for room
      entered.Set();
      release.Wait();
      return true;  // record 2 is dropped for the gate
    };
  }
};

// Records 1 goes into the blocked target's Write, 2 holds the engine worker
// in the callback, 3 fills the engine queue of one; 4 finds it full.
void fillEngine(Orvik& eng, RecordingTarget& gate, HeldWorker& held) {
  // A failed assertion in here returns from this helper only; the calling test carries on.
  Logger log = eng.NewLogger();
  log.Log(Level::Fatal, "1");
  ASSERT_TRUE(gate.WaitEntered(1));
  log.Log(Level::Fatal, "2");
  ASSERT_TRUE(held.entered.Wait());
  log.Log(Level::Fatal, "3");
}

TEST(EngineQueueFull, CallbackThatAnswersTrueDropsSilently) {
  HeldWorker held;
  ErrorLog errors;
  std::vector<std::string> full;
  auto eng = MustNew({MaxQueueSize(1), OnTargetQueueFull(held.Callback()),
                      OnLoggerError(errors.Callback()),
                      OnQueueFull([&](const LogRec& rec, std::int64_t cap) {
                        // The flush marker passes through this callback as well. Answering false
                        // lets it wait for room, so the Flush below is not lost.
                        if (rec.IsFlushMarker()) return false;
                        full.push_back(std::string(rec.Msg()) + "/" + std::to_string(cap));
                        return true;
                      })});
  ASSERT_TRUE(eng);
  auto gate = std::make_shared<RecordingTarget>();
  gate->block = true;
  ASSERT_TRUE(eng->AddTarget(gate, "gate", nullptr, std::make_shared<TestFormatter>(), 0).ok());
  fillEngine(*eng, *gate, held);
  eng->NewLogger().Log(Level::Fatal, "4");
  // "4/1" is the message and the queue's capacity. Reading the vector straight after Log relies on
  // the callback having run before Log returned.
  EXPECT_EQ(full, std::vector<std::string>{"4/1"});
  // Both releases must come before Flush: one ends the blocked Write of record 1, the other frees
  // the engine worker held on record 2.
  gate->Release();
  held.release.Set();
  ASSERT_TRUE(eng->Flush().ok());
  // Record 2 was dropped at the target's queue and record 4 at the engine's, which leaves 1 and 3.
  EXPECT_EQ(gate->Lines(), (std::vector<std::string>{"fatal|1\n", "fatal|3\n"}));
  EXPECT_TRUE(errors.Messages().empty());
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(EngineQueueFull, CallbackThatAnswersFalseWaitsThenReportsTheTimeOut) {
  HeldWorker held;
  ErrorLog errors;
  std::atomic<int> asked{0};
  auto eng = MustNew({MaxQueueSize(1), OnTargetQueueFull(held.Callback()),
                      OnLoggerError(errors.Callback()), EnqueueTimeout(50ms),
                      OnQueueFull([&](const LogRec&, std::int64_t) {
                        ++asked;
                        return false;
                      })});
  ASSERT_TRUE(eng);
  auto gate = std::make_shared<RecordingTarget>();
  gate->block = true;
  ASSERT_TRUE(eng->AddTarget(gate, "gate", nullptr, std::make_shared<TestFormatter>(), 0).ok());
  fillEngine(*eng, *gate, held);
  const auto start = std::chrono::steady_clock::now();
  eng->NewLogger().Log(Level::Fatal, "4");
  // Only a lower bound is checked, so a slow machine cannot fail it. The clock starts after the
  // queue is filled, which leaves the setup waits out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // One call in total: the callback is not asked again during the wait, and records 1 to 3 never
  // found the engine queue full.
  EXPECT_EQ(asked.load(), 1);
  const auto msgs = errors.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(msgs[0].rfind("enqueue timed out for log rec [", 0), 0u) << msgs[0];
  EXPECT_NE(msgs[0].find("4"), std::string::npos) << msgs[0];
  EXPECT_EQ(msgs[0].back(), ']');
  gate->Release();
  held.release.Set();
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(EngineQueueFull, HostEnqueueTimeOutIsReportedAndTheRecordDroppedForThatHost) {
  ErrorLog errors;
  auto eng = MustNew({OnLoggerError(errors.Callback()), EnqueueTimeout(30ms)});
  ASSERT_TRUE(eng);
  auto gate = std::make_shared<RecordingTarget>();
  gate->block = true;
  ASSERT_TRUE(eng->AddTarget(gate, "gate", nullptr, std::make_shared<TestFormatter>(), 0).ok());
  Logger log = eng->NewLogger();
  log.Log(Level::Fatal, "first");
  ASSERT_TRUE(gate->WaitEntered(1));
  log.Log(Level::Fatal, "second");
  // Log can return before the time-out happens, because the wait is for room in the target's
  // queue. The test therefore waits for the report, and opens the gate only afterwards; opening it
  // sooner could let "second" in.
  ASSERT_TRUE(errors.WaitForCount(1));
  const std::string msg = errors.Messages()[0];
  EXPECT_EQ(msg.rfind("target enqueue timeout for log rec [", 0), 0u) << msg;
  EXPECT_NE(msg.find("second"), std::string::npos) << msg;
  gate->Release();
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(gate->Lines(), std::vector<std::string>{"fatal|first\n"});
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
