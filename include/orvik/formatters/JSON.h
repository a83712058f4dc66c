// The JSON formatter: one compact JSON object per record and a newline, with
// configurable member keys and fields inline or grouped in one object.
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "orvik/Error.h"
#include "orvik/Field.h"
#include "orvik/Formatter.h"
#include "orvik/Level.h"

namespace orvik::formatters {

class JSONWriter;

// Reorders (or filters) a record's fields before they are written. Called on
// target workers, possibly on several at once.
using FieldSorterFunc = std::function<std::vector<Field>(std::span<const Field>)>;

// Settings are public and set by the owner before the formatter is first
// used; then the instance may serve any number of targets and threads. Not
// copyable (it holds a once flag): configuration is read into an existing
// instance (see Config.h).
//
// The five keys below are filled with their defaults ("timestamp", "level",
// "msg", "stacktrace", "caller") by the first Format call, and only where
// they are empty then; that is why they are mutable. A key emptied after
// the first call stays empty.
class JSON final : public Formatter {
 public:
  JSON() = default;
  JSON(const JSON&) = delete;
  JSON& operator=(const JSON&) = delete;

  // Members left out of each record (timestamp, level, message, fields,
  // stack trace), and the caller member put in (file:line).
  bool DisableTimestamp = false;
  bool DisableLevel = false;
  bool DisableMsg = false;
  bool DisableFields = false;
  bool DisableStacktrace = false;
  bool EnableCaller = false;
  // The logger's name under KeyLogger ("logger"), empty for an unnamed one.
  bool EnableLoggerName = false;
  // The logging thread's id (a number) under KeyThread ("thread") and its
  // name under KeyThreadName ("thread_name").
  bool EnableThread = false;
  // Empty: 2021-06-15 14:03:07.123 +02:00. Else a strftime layout, applied in
  // the record's own zone, with "%L" for the three digits of the milliseconds.
  std::string TimestampFormat;
  mutable std::string KeyTimestamp;
  mutable std::string KeyLevel;
  mutable std::string KeyMsg;
  // Not empty: every field goes into one nested object under this key.
  std::string KeyGroupFields;
  mutable std::string KeyStacktrace;
  mutable std::string KeyCaller;
  mutable std::string KeyLogger;
  mutable std::string KeyThread;
  mutable std::string KeyThreadName;
  FieldSorterFunc FieldSorter;

  Error Format(const LogRec& rec, const Level& level, Buffer& buf) const override;
  // False: the caller member comes from the logging call's location, and a
  // stack trace is printed only for a level that asks for one, whose
  // records capture their stack on the level's own account.
  bool IsStacktraceNeeded() const override { return false; }

  // Rejects settings whose lines could not be read back unambiguously:
  //  - two members that are written under the same key (timestamp, level,
  //    msg, caller, logger, thread, thread name, stacktrace, the group key; a disabled member does
  //    not count; empty keys count as their defaults);
  //  - a TimestampFormat that ends in a lone "%".
  Error CheckValid() const;

  // Fills the empty key names with their defaults.
  void applyDefaultKeyNames() const;

  // Writes one field as a member of the object open in `w`; exceptions of
  // the value's own JSON code come back as errors, with `w` rewound.
  static Error encodeField(JSONWriter& w, const Field& field);

 private:
  // A key as it was when the first Format call ran, and its quoted form
  // with the colon after it. Written once under once_, then only read, so
  // that concurrent Format calls need no lock; a key changed later no longer
  // equals `key` and is quoted per record instead.
  struct QuotedKey {
    std::string key;
    std::string quoted;
    std::string_view For(const std::string& current) const;
  };
  void quoteKeys() const;

  mutable std::once_flag once_;
  mutable QuotedKey quotedTimestamp_;
  mutable QuotedKey quotedLevel_;
  mutable QuotedKey quotedMsg_;
  mutable QuotedKey quotedCaller_;
};

}  // namespace orvik::formatters
