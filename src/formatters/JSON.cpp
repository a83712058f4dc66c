/*
 * Formats a record as one line of JSON. Format leases a writer, lends it the buffer's bytes,
 * writes the enabled members in a fixed order and ends the line; leaving early for any reason
 * undoes the partial record. Fields go through encodeField, and one that fails becomes an error
 * text under its own key instead of failing the record. The first Format fills in default key
 * names and prepares quoted forms of four keys, so names are best set before it. CheckValid finds
 * clashing keys without changing anything.
 */
#include "orvik/formatters/JSON.h"

#include <memory>
#include <mutex>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/Text.h"
#include "orvik/detail/ByteCopy.h"
#include "orvik/formatters/JSONWriter.h"

namespace orvik::formatters {

namespace {

// Scratch writers. Each thread keeps the one it used last, so a target
// worker in steady state takes no lock and allocates nothing; a writer in
// use elsewhere (or a second one a thread needs) comes from the shared list.
class WriterPool {
 public:
  std::unique_ptr<JSONWriter> Get() {
    // The move leaves cached_ null, so a nested Format on this thread, started by a field's own
    // code, gets a different writer.
    if (cached_) return std::move(cached_);
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return std::make_unique<JSONWriter>();
    std::unique_ptr<JSONWriter> w = std::move(free_.back());
    free_.pop_back();
    return w;
  }

  void Put(std::unique_ptr<JSONWriter> w) {
    // A writer that grew for one huge record is not kept at that size.
    if (w->Bytes().capacity() > maxKeptBytes) w = std::make_unique<JSONWriter>();
    w->Reset();
    // After a nested Format the slot is already filled by the inner writer, and the outer one goes
    // to the shared list, or is freed when that holds 64.
    if (!cached_) {
      cached_ = std::move(w);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < maxFree) free_.push_back(std::move(w));
  }

  static WriterPool& Instance() {
    // Never destroyed: target workers may still format during static
    // destruction.
    static WriterPool* pool = new WriterPool();
    return *pool;
  }

 private:
  static constexpr std::size_t maxKeptBytes = 1 << 20;
  static constexpr std::size_t maxFree = 64;
  // One slot per thread, used without mu_; the mutex guards free_ alone.
  static thread_local std::unique_ptr<JSONWriter> cached_;
  std::mutex mu_;
  std::vector<std::unique_ptr<JSONWriter>> free_;
};

thread_local std::unique_ptr<JSONWriter> WriterPool::cached_;

// Holds a writer for one scope and gives it back on every way out, exceptions included.
class Lease {
 public:
  Lease() : w_(WriterPool::Instance().Get()) {}
  ~Lease() { WriterPool::Instance().Put(std::move(w_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  JSONWriter& operator*() const { return *w_; }

 private:
  std::unique_ptr<JSONWriter> w_;
};

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& s) : s_(&s) {}
  IOResult Write(std::string_view b) override {
    s_->append(b);
    return {b.size(), {}};
  }

 private:
  std::string* s_;
};

// The writer writes the record straight into the buffer's bytes, which it
// holds (swapped with its own, empty ones) for as long as this lives: the
// finished text is not copied again. Unless kept, what was written is cut
// off again, so a failed record leaves the buffer as it was. Declared after
// the writer's lease, so the writer has its own bytes back when returned.
class BorrowBytes {
 public:
  // start_ is read before the swap, while the buffer still holds its text. With 120 bytes already
  // there, a failed record is cut back to 120.
  BorrowBytes(JSONWriter& w, Buffer& b) : w_(w), b_(b), start_(b.Bytes().size()) {
    w_.Bytes().swap(b_.Bytes());
  }
  ~BorrowBytes() {
    // The cut must come before the swap: until then the buffer's text is in the writer.
    if (!kept_) w_.Bytes().resize(start_);
    w_.Bytes().swap(b_.Bytes());
  }
  BorrowBytes(const BorrowBytes&) = delete;
  BorrowBytes& operator=(const BorrowBytes&) = delete;
  void Keep() noexcept { kept_ = true; }

 private:
  JSONWriter& w_;
  Buffer& b_;
  const std::size_t start_;
  bool kept_ = false;
};

// Stands in for a field that failed. encodeField leaves nothing of such a field in the writer, so
// the key is not written twice.
void errorMember(JSONWriter& w, std::string_view key, const Error& err) {
  std::string v = "<error encoding field: ";
  v += err.Message();
  v += '>';
  w.StringKey(key, v);
}

void writeStack(JSONWriter& w, std::string_view key, std::span<const StackFrame> frames) {
  w.BeginArrayKey(key);
  for (const StackFrame& f : frames) {
    w.BeginObjectElem();
    w.StringKey("Function", f.Function);
    w.StringKey("File", f.File);
    w.Int64Key("Line", f.Line);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// Gives the prepared form only while the key still equals the one it was made from. An empty
// result tells Format to quote the key itself, so a key changed later is still written under its
// new name.
std::string_view JSON::QuotedKey::For(const std::string& current) const {
  return detail::sameBytes(current, key) ? std::string_view(quoted) : std::string_view();
}

// KeyGroupFields gets no default, because empty means that fields are written inline. CheckValid
// repeats these names and must be kept in step.
void JSON::applyDefaultKeyNames() const {
  if (KeyTimestamp.empty()) KeyTimestamp = "timestamp";
  if (KeyLevel.empty()) KeyLevel = "level";
  if (KeyMsg.empty()) KeyMsg = "msg";
  if (KeyStacktrace.empty()) KeyStacktrace = "stacktrace";
  if (KeyCaller.empty()) KeyCaller = "caller";
  if (KeyLogger.empty()) KeyLogger = "logger";
  if (KeyThread.empty()) KeyThread = "thread";
  if (KeyThreadName.empty()) KeyThreadName = "thread_name";
}

void JSON::quoteKeys() const {
  for (auto [q, k] :
       {std::pair{&quotedTimestamp_, &KeyTimestamp}, std::pair{&quotedLevel_, &KeyLevel},
        std::pair{&quotedMsg_, &KeyMsg}, std::pair{&quotedCaller_, &KeyCaller}}) {
    q->key = *k;
    q->quoted.clear();
    AppendJSONQuotedKey(q->quoted, *k);
  }
}

// A value with its own object or array encoder takes precedence over the field's type. Every error
// return leaves the writer as it was on entry.
Error JSON::encodeField(JSONWriter& w, const Field& field) {
  const JSONWriter::Mark mark = w.Position();
  try {
    const AnyValue& iv = field.Interface;
    const detail::AnyVTable* vt = iv.vtable();
    if (iv.HasValue() && vt->jsonObject != nullptr) {
      w.BeginObjectKey(field.Key);
      // A nil value is written as {} (or [] below) without running its encoder.
      if (!vt->jsonNil(iv.get())) vt->jsonObject(iv.get(), w);
      w.EndObject();
      return {};
    }
    if (iv.HasValue() && vt->jsonArray != nullptr) {
      w.BeginArrayKey(field.Key);
      if (!vt->jsonNil(iv.get())) vt->jsonArray(iv.get(), w);
      w.EndArray();
      return {};
    }
    switch (field.Type) {
      case UnknownType:
      case StructType:
      case ArrayType:
      case MapType: {
        if (!iv.HasValue()) {
          w.RawKey(field.Key, "null");
          return {};
        }
        std::string json;
        // Encoded into a local first, so a failure here has written no key yet.
        if (Error e = detail::JSONText(iv, json)) return e;
        w.RawKey(field.Key, json);
        return {};
      }
      case StringType:
        w.StringKey(field.Key, field.String);
        return {};
      case BoolType:
        w.BoolKey(field.Key, field.Integer != 0);
        return {};
      case Int64Type:
      case Int32Type:
      case IntType:
        w.Int64Key(field.Key, field.Integer);
        return {};
      case Uint64Type:
      case Uint32Type:
      case UintType:
        // Unsigned values are kept in the signed Integer; the cast restores them, so a stored -1
        // is written as 18446744073709551615.
        w.Uint64Key(field.Key, static_cast<std::uint64_t>(field.Integer));
        return {};
      case Float64Type:
      case Float32Type:
        w.Float64Key(field.Key, field.Float);
        return {};
      case StringerType:
      case ErrorType:
      case TimestampMillisType:
      case TimeType:
      case DurationType:
      case BinaryType: {
        // The value's code may write something and then fail; what it
        // wrote stands, the error does not.
        w.text_.clear();
        StringSink sink(w.text_);
        (void)field.ValueString(sink, nullptr);
        w.StringKey(field.Key, w.text_);
        return {};
      }
      default:
        return Error::New("invalid field type: " + std::to_string(field.Type));
    }
  } catch (...) {
    // An encoder may throw inside open objects or arrays; without the rewind the rest of the
    // record would land inside them.
    w.Rewind(mark);
    return detail::ErrorFromException(std::current_exception());
  }
}

Error JSON::Format(const LogRec& rec, const Level& level, Buffer& buf) const {
  // Concurrent first calls wait here until the names are ready. The defaults must come before the
  // quoting, which copies the final names.
  std::call_once(once_, [this] {
    applyDefaultKeyNames();
    quoteKeys();
  });
  Lease lease;
  JSONWriter& w = *lease;
  BorrowBytes borrowed(w, buf);
  w.BeginObject();
  if (!DisableTimestamp) {
    const std::string_view q = quotedTimestamp_.For(KeyTimestamp);
    if (TimestampFormat.empty() && !q.empty()) {
      // The default time text never needs escaping.
      char text[MaxZonedTimeSize + 2];
      const ZonedTime& t = rec.Time();
      text[0] = '"';
      // For "2021-06-30 12:05:09.123 +02:00" n is 30, so the quotes sit at 0 and 31 and the member
      // is 32 bytes. It is passed with false because it is already quoted.
      const std::size_t n = FormatZonedTime(text + 1, t.Instant, t.Offset);
      text[n + 1] = '"';
      w.quotedKeyMember(q, std::string_view(text, n + 2), false);
    } else {
      w.TimeKey(KeyTimestamp, rec.Time(), TimestampFormat);
    }
  }
  if (!DisableLevel) {
    const std::string_view q = quotedLevel_.For(KeyLevel);
    if (!q.empty()) {
      w.quotedKeyMember(q, level.Name, true);
    } else {
      w.StringKey(KeyLevel, level.Name);
    }
  }
  if (!DisableMsg) {
    const std::string_view q = quotedMsg_.For(KeyMsg);
    if (!q.empty()) {
      w.quotedKeyMember(q, rec.Msg(), true);
    } else {
      w.StringKey(KeyMsg, rec.Msg());
    }
  }
  if (EnableCaller) {
    const std::string_view q = quotedCaller_.For(KeyCaller);
    if (!q.empty()) {
      w.quotedKeyMember(q, rec.Caller(), true);
    } else {
      w.StringKey(KeyCaller, rec.Caller());
    }
  }
  if (EnableLoggerName) w.StringKey(KeyLogger, rec.LoggerName());
  if (EnableThread) {
    w.Int64Key(KeyThread, rec.ThreadID());
    w.StringKey(KeyThreadName, rec.ThreadName());
  }
  if (!DisableFields) {
    std::span<const Field> fields = rec.Fields();
    // Declared outside the branch because fields may point into it until the last field is
    // written.
    std::vector<Field> sorted;
    if (FieldSorter) {
      try {
        sorted = FieldSorter(fields);
      } catch (...) {
        return detail::ErrorFromException(std::current_exception());
      }
      fields = sorted;
    }
    // Grouped fields have an object to themselves, so they cannot collide with the record's keys
    // and need no renaming.
    if (!KeyGroupFields.empty()) {
      w.BeginObjectKey(KeyGroupFields);
      for (const Field& f : fields) {
        if (Error e = encodeField(w, f)) errorMember(w, f.Key, e);
      }
      w.EndObject();
    } else {
      // Inline fields must not take a reserved key. Most keys differ in
      // length from all four, which one bit test per field shows.
      const std::string_view reservedKeys[] = {KeyTimestamp, KeyLevel, KeyMsg, KeyStacktrace};
      // The default names have lengths 9, 5, 3 and 10, which set those four bits. A key of 7 bytes
      // is then written at once; one of 67 shares bit 3 and merely costs a full comparison.
      std::uint64_t lengths = 0;
      for (std::string_view k : reservedKeys) lengths |= std::uint64_t{1} << (k.size() % 64);
      auto reserved = [&reservedKeys](std::string_view k) {
        for (std::string_view r : reservedKeys) {
          if (detail::sameBytes(k, r)) return true;
        }
        return false;
      };
      std::string prefixed;
      for (const Field& f : fields) {
        if ((lengths >> (f.Key.size() % 64) & 1) == 0 || !reserved(f.Key)) {
          if (Error e = encodeField(w, f)) errorMember(w, f.Key, e);
          continue;
        }
        prefixed.assign(f.Key);
        // A field "msg" becomes "_msg", or "__msg" if "_msg" is reserved as well. The key grows on
        // each pass, so it outgrows the reserved ones and the loop ends.
        do {
          prefixed.insert(prefixed.begin(), '_');
        } while (reserved(prefixed));
        Field renamed = f;
        renamed.Key = prefixed;
        if (Error e = encodeField(w, renamed)) errorMember(w, renamed.Key, e);
      }
    }
  }
  if (level.Stacktrace && !DisableStacktrace) {
    const std::span<const StackFrame> frames = rec.StackFrames();
    if (!frames.empty()) writeStack(w, KeyStacktrace, frames);
  }
  w.EndObject();
  w.Bytes() += '\n';
  // Comes last, so that anything failing before it still removes the record.
  borrowed.Keep();
  return {};
}

Error JSON::CheckValid() const {
  auto orDefault = [](const std::string& k, std::string_view def) {
    return k.empty() ? std::string_view(def) : std::string_view(k);
  };
  struct Member {
    std::string_view name;
    std::string_view key;
    bool written;
  };
  // The flags follow the conditions in Format, so a disabled member may share a key. The stack
  // trace also depends on the level, unknown here, and counts unless disabled.
  const Member members[] = {
      {"key_timestamp", orDefault(KeyTimestamp, "timestamp"), !DisableTimestamp},
      {"key_level", orDefault(KeyLevel, "level"), !DisableLevel},
      {"key_msg", orDefault(KeyMsg, "msg"), !DisableMsg},
      {"key_caller", orDefault(KeyCaller, "caller"), EnableCaller},
      {"key_logger", orDefault(KeyLogger, "logger"), EnableLoggerName},
      {"key_thread", orDefault(KeyThread, "thread"), EnableThread},
      {"key_thread_name", orDefault(KeyThreadName, "thread_name"), EnableThread},
      {"key_stacktrace", orDefault(KeyStacktrace, "stacktrace"), !DisableStacktrace},
      {"key_group_fields", KeyGroupFields, !KeyGroupFields.empty() && !DisableFields},
  };
  for (std::size_t i = 0; i < std::size(members); ++i) {
    for (std::size_t j = i + 1; j < std::size(members); ++j) {
      const Member& a = members[i];
      const Member& b = members[j];
      if (a.written && b.written && a.key == b.key) {
        return Error::New(std::string(a.name) + " and " + std::string(b.name) + " are both \"" +
                          std::string(a.key) + "\"");
      }
    }
  }
  // A doubled % stands for itself, so only an odd run at the end is incomplete: "%H%%" passes,
  // "%H%" does not.
  std::size_t percents = 0;
  for (auto it = TimestampFormat.rbegin(); it != TimestampFormat.rend() && *it == '%'; ++it) {
    ++percents;
  }
  if (percents % 2 == 1) return Error::New("timestamp_format ends with a lone %");
  return {};
}

}  // namespace orvik::formatters
