// No set-up: the default logger writes to standard error at the threshold
// the environment gives (ORVIK_LEVEL=debug here), and is shut down at exit.
// Trace calls are compiled out; a busy loop logs every fourth round.
//
//   ORVIK_LEVEL=debug ./default_logger
//   2024-05-02 10:14:03.512 +02:00 info starting version=1.4.2
//   2024-05-02 10:14:03.512 +02:00 debug polled module=poller round=0
//   2024-05-02 10:14:03.512 +02:00 debug polled module=poller round=4 suppressed=3
//   ...
#define ORVIK_ACTIVE_LEVEL ORVIK_LEVEL_DEBUG

#include <orvik/Default.h>

int main() {
  orvik::Info("starting", orvik::String("version", "1.4.2"));
  const orvik::Logger log = orvik::Default().With(orvik::String("module", "poller"));
  for (int round = 0; round < 10; ++round) {
    ORVIK_TRACE(log, "polling", orvik::Int("round", round));  // not in the program at all
    ORVIK_LOG_EVERY_N(log, orvik::Level::Debug, 4, "polled", orvik::Int("round", round));
  }
  orvik::Warn("stopping");
}
