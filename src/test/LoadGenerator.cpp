#include "orvik/test/LoadGenerator.h"

#include <atomic>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "orvik/Field.h"
#include "orvik/Logger.h"
#include "orvik/Orvik.h"

namespace orvik::test {

namespace {

Field intField(std::string_view key, FieldType type, std::int64_t val) {
  Field f;
  f.Key = key;
  f.Type = type;
  f.Integer = val;
  return f;
}

void logLoop(const DoSomeLoggingCfg& cfg, const CallSite& caller, std::atomic<std::int32_t>& id,
             std::atomic<std::int32_t>& logCount, std::atomic<std::int32_t>& filterCount) {
  const std::int32_t taskID = id.fetch_add(1) + 1;
  const std::int64_t rnd = RandomBelow(100);
  const Logger logger =
      cfg.Orvik->NewLogger().With(intField("id", Int32Type, taskID), intField("rnd", IntType, rnd));
  const bool logFiltered = Level::Trace.ID > cfg.Lvl.ID;

  for (std::int64_t i = 1; i <= cfg.Loops; ++i) {
    if (logFiltered) {
      filterCount.fetch_add(1);
      logger.Log(Level::Trace, caller, "This should not be output. ", String("fail", cfg.BadToken));
    }
    const std::int32_t count = logCount.fetch_add(1) + 1;
    logger.Log(cfg.Lvl, caller, "This is some sample text.", intField("count", Int32Type, count),
               String("good", cfg.GoodToken));
    if (cfg.Delay > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(cfg.Delay);
    std::this_thread::yield();
  }
}

}  // namespace

std::int64_t RandomBelow(std::int64_t bound) {
  // Never seeded by the program: every process draws the same sequence.
  if (bound <= 0) return 0;
  static std::mutex mux;
  static std::mt19937_64 source;
  std::uniform_int_distribution<std::int64_t> dist(0, bound - 1);
  std::lock_guard lock(mux);
  return dist(source);
}

std::pair<std::int32_t, std::int32_t> DoSomeLogging(const DoSomeLoggingCfg& cfg, CallSite caller) {
  std::atomic<std::int32_t> id{0};
  std::atomic<std::int32_t> logCount{0};
  std::atomic<std::int32_t> filterCount{0};

  // Joining every thread is the wait group: the call returns only once each
  // task has finished its loop.
  std::vector<std::thread> tasks;
  if (cfg.Orvik != nullptr && cfg.Goroutines > 0) {
    tasks.reserve(static_cast<std::size_t>(cfg.Goroutines));
    try {
      for (std::int64_t t = 0; t < cfg.Goroutines; ++t) {
        tasks.emplace_back([&] { logLoop(cfg, caller, id, logCount, filterCount); });
      }
    } catch (const std::system_error&) {
      // Out of threads: the tasks already started still run to the end, and
      // the counts say how much was logged.
    }
  }
  for (auto& t : tasks) t.join();
  return {logCount.load(), filterCount.load()};
}

}  // namespace orvik::test
