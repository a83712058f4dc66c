// A target that counts the records it is given and drops their bytes, and a
// formatter that writes a record's message alone: the cheapest end of the
// pipeline, for benchmarks that measure what comes before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "orvik/Orvik.h"

namespace bench {

// Written on the target's worker only.
class CountingTarget final : public orvik::Target {
 public:
  orvik::Error Init() override { return {}; }
  orvik::IOResult Write(std::string_view bytes, const orvik::LogRec&) override {
    written.fetch_add(1, std::memory_order_release);
    return {bytes.size(), {}};
  }
  orvik::Error Shutdown() override { return {}; }
  std::atomic<std::int64_t> written{0};
};

class PlainFormatter final : public orvik::Formatter {
 public:
  orvik::Error Format(const orvik::LogRec& rec, const orvik::Level&,
                      orvik::Buffer& buf) const override {
    buf.Append(rec.Msg());
    buf.Append('\n');
    return {};
  }
  bool IsStacktraceNeeded() const override { return false; }
};

}  // namespace bench
