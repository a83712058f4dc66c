// The workloads as each library runs them. A side sets up its logger the same
// way for every workload: one asynchronous worker, a JSON-shaped line per
// record, and a sink that counts and drops the bytes.
#pragma once

#include <memory>

#include "Harness.h"

namespace bench {

class Side {
 public:
  virtual ~Side() = default;
  // W0: a call at a level no sink enables. {"ns"} per call per thread.
  virtual Metrics Disabled(int threads) = 0;
  // W1, W1c: the caller's cost of an enabled call in bursts that never fill
  // a queue, all four values at the call. W1b (`bound`): "id" and "rnd"
  // bound to the logger beforehand, the other two at the call (a side
  // without such loggers passes all four at the call). {"mean", "p99"} in
  // ns.
  virtual Metrics Enabled(int threads, bool caller, bool bound) = 0;
  // W2: records per second until the sink has taken the last one, and the
  // peak RSS of the process. {"rate", "rss"}.
  virtual Metrics Throughput(int threads) = 0;
  // W3: formatting one record alone, as JSON, as the plain line, or through
  // a text layout (time with microseconds, level, thread, logger name,
  // message, fields). {"ns"}.
  enum class Form { Json, Plain, Layout };
  virtual Metrics Format(Form form) = 0;
  // A: heap allocations per record in steady state. {"caller", "total"}.
  virtual Metrics Allocs() = 0;
  // CPU used over one idle second after set-up. {"cpu_ms"}.
  virtual Metrics Idle() = 0;
  // One thread logging one record every TrickleGapMicros: the CPU time of
  // every other thread of the process per record. {"cpu_us"}.
  virtual Metrics Trickle() = 0;
  // One thread logging at Info, one record every `gapMicros`: the time from
  // just before the call to the moment the side's target receives the
  // record's bytes. {"p50", "p99", "max"} in µs, and {"cpu_us"}: the whole
  // process's CPU time per record.
  virtual Metrics Latency(int gapMicros, std::int64_t records) = 0;
  // One Error record after SilenceMillis without any: {"delay"} in µs.
  virtual Metrics ErrorAfterSilence() = 0;
};

// With `maxDelay0`, the engine is built with MaxDelay(0) (hands every record
// to its targets at once).
std::unique_ptr<Side> MakeOrvikSide(bool maxDelay0 = false);
std::unique_ptr<Side> MakeSpdlogSide();

}  // namespace bench
