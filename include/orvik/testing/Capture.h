// A target for a program's own unit tests: it keeps every record it is
// given, with its level, message, caller, fields (as text and as typed
// values) and the bytes its formatter made, for the test to query:
//
//   auto capture = orvik::testing::AttachCapture(engine).value();
//   code_under_test(engine.NewLogger());
//   engine.Flush();
//   EXPECT_TRUE(capture->Contains(orvik::Level::Warn, "disk almost full"));
//
// Records reach a target on the engine's threads, after the logging call
// returned: flush the engine (or WaitFor a count) before asking. Needs no
// test framework; <orvik/testing/CaptureMatchers.h> adds GoogleTest
// matchers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/Buffer.h"
#include "orvik/CallSite.h"
#include "orvik/Error.h"
#include "orvik/Field.h"
#include "orvik/Filter.h"
#include "orvik/Level.h"
#include "orvik/LogRec.h"
#include "orvik/Orvik.h"
#include "orvik/OwnedFields.h"
#include "orvik/Target.h"

namespace orvik::testing {

// One field as text: the value as the plain line shows it, without quotes.
struct CapturedField {
  std::string Key;
  std::string Text;
  friend bool operator==(const CapturedField&, const CapturedField&) = default;
};

// A record as the capture kept it. A copy owns everything it shows.
struct CapturedRecord {
  orvik::Level Level;
  std::string Message;
  // directory/file:line of the logging call; may be empty.
  std::string Caller;
  // The name of the logger that logged it; empty for an unnamed one.
  std::string Logger;
  // The logging thread's id and name.
  std::int64_t ThreadID = 0;
  std::string ThreadName;
  orvik::CallSite Location;
  ZonedTime Time;
  // The bytes the target's formatter made (the plain line by default).
  std::string Bytes;
  // The fields (the logger's, then the record's) in order, as text.
  std::vector<CapturedField> Fields;
  // The same fields as typed values (Type, Integer, Float, String,
  // Interface), referring to storage of this record's own.
  OwnedFields Values;

  // The text of the first field named `key`; none when there is none.
  std::optional<std::string_view> FieldText(std::string_view key) const {
    for (const CapturedField& f : Fields) {
      if (f.Key == key) return std::string_view(f.Text);
    }
    return std::nullopt;
  }
  // The typed value of the first field named `key`; null when there is none.
  const Field* Value(std::string_view key) const {
    for (const Field& f : Values.Fields()) {
      if (f.Key == key) return &f;
    }
    return nullptr;
  }
};

// Thread-safe: the engine writes while the test reads.
class Capture final : public Target {
 public:
  Error Init() override { return {}; }
  Error Shutdown() override { return {}; }

  // Keeps the record. A field value whose copy or text throws is an error
  // (reported by the engine like a failed write); the record is not kept.
  IOResult Write(std::string_view bytes, const LogRec& rec) override {
    CapturedRecord r;
    try {
      r.Level = rec.Level();
      r.Message = rec.Msg();
      r.Caller = rec.Caller();
      r.Logger = rec.LoggerName();
      r.ThreadID = rec.ThreadID();
      r.ThreadName = rec.ThreadName();
      r.Location = rec.Location();
      r.Time = rec.Time();
      r.Bytes = bytes;
      r.Values.Assign(rec.Fields());
      Buffer text;
      for (const Field& f : rec.Fields()) {
        text.Reset();
        if (Error e = f.ValueString(text, nullptr)) return {0, e};
        r.Fields.push_back(CapturedField{std::string(f.Key), std::string(text.Unread())});
      }
    } catch (const std::exception& e) {
      return {0, Error::New(std::string("capture: ") + e.what())};
    } catch (...) {
      return {0, Error::New("capture: unknown failure")};
    }
    {
      std::lock_guard lk(mu_);
      records_.push_back(std::move(r));
    }
    cv_.notify_all();
    return {bytes.size(), {}};
  }

  // A copy of every record kept so far, oldest first.
  std::vector<CapturedRecord> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return records_.size();
  }
  // True when a kept record of `level` (by ID) has `substring` in its message.
  bool Contains(const orvik::Level& level, std::string_view substring) const {
    std::lock_guard lk(mu_);
    return std::any_of(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
      return r.Level.ID == level.ID && r.Message.find(substring) != std::string::npos;
    });
  }
  // The same at any level.
  bool Contains(std::string_view substring) const {
    std::lock_guard lk(mu_);
    return std::any_of(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
      return r.Message.find(substring) != std::string::npos;
    });
  }
  // Every kept record's bytes, one after the other.
  std::string Text() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (const CapturedRecord& r : records_) all += r.Bytes;
    return all;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    records_.clear();
  }
  // Waits until at least `n` records are kept, for at most `limit`; true
  // when they are.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return records_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<CapturedRecord> records_;
};

// Registers a new capture on `engine` under `name`, taking every level up
// to `threshold` (all seven standard levels by default), with the engine's
// default queue size.
inline Result<std::shared_ptr<Capture>> AttachCapture(Orvik& engine,
                                                      const orvik::Level& threshold = Level::Trace,
                                                      std::string name = "capture") {
  auto capture = std::make_shared<Capture>();
  if (Error e =
          engine.AddTarget({.name = std::move(name),
                            .target = capture,
                            .filter = std::make_shared<StdFilter>(threshold, orvik::Level{})})) {
    return e;
  }
  return capture;
}

}  // namespace orvik::testing
