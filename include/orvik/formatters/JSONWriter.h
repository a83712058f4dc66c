// The streaming JSON writer the JSON formatter writes records with, and that
// user types write themselves with (WriteJSONMembers / WriteJSONElements,
// see AnyValue.h). Output is compact JSON built in the writer's own buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvik/AnyValue.h"
#include "orvik/LogRec.h"

namespace orvik::formatters {

// Escapes `s` as the body of a JSON string (no quotes): '"', '\\' and the
// bytes 0x00-0x1F are escaped (\n \r \t \b \f, else \u00XX in lower case);
// each invalid UTF-8 sequence becomes U+FFFD; everything else is copied.
void AppendJSONEscaped(std::string& out, std::string_view s);
// A JSON number as the shortest round-trip decimal without exponent; the
// non-finite values, which JSON has no number for, as the strings "NaN",
// "+Inf" and "-Inf".
void AppendJSONFloat(std::string& out, double v);
// `"key":`, the key escaped as above.
void AppendJSONQuotedKey(std::string& out, std::string_view key);

// Not thread-safe: one writer serves one document at a time. The *Key
// members write one member of the object that is open; the *Elem members
// one element of the array that is open.
class JSONWriter {
 public:
  // One member of each JSON type (a string, a number, true or false,
  // null).
  void StringKey(std::string_view key, std::string_view v);
  void Int64Key(std::string_view key, std::int64_t v);
  void Uint64Key(std::string_view key, std::uint64_t v);
  void Float64Key(std::string_view key, double v);
  void BoolKey(std::string_view key, bool v);
  void NullKey(std::string_view key);
  // A time in its own zone, in the default layout when `layout` is empty,
  // else through strftime with one extension: "%L" gives the three digits
  // of the milliseconds (truncated).
  void TimeKey(std::string_view key, const ZonedTime& t, std::string_view layout);
  // `json` must be one complete JSON value; it is copied unchanged.
  void RawKey(std::string_view key, std::string_view json);
  template <JSONObjectValue T>
  void ObjectKey(std::string_view key, const T& v) {
    BeginObjectKey(key);
    if (!detail::jsonNilOf<T>(&v)) v.WriteJSONMembers(*this);
    EndObject();
  }
  template <JSONArrayValue T>
  void ArrayKey(std::string_view key, const T& v) {
    BeginArrayKey(key);
    if (!detail::jsonNilOf<T>(&v)) v.WriteJSONElements(*this);
    EndArray();
  }

  // One element of each JSON type, a raw JSON value, or an object or an
  // array written by the value itself.
  void StringElem(std::string_view v);
  void Int64Elem(std::int64_t v);
  void Uint64Elem(std::uint64_t v);
  void Float64Elem(double v);
  void BoolElem(bool v);
  void NullElem();
  void RawElem(std::string_view json);
  template <JSONObjectValue T>
  void ObjectElem(const T& v) {
    BeginObjectElem();
    if (!detail::jsonNilOf<T>(&v)) v.WriteJSONMembers(*this);
    EndObject();
  }
  template <JSONArrayValue T>
  void ArrayElem(const T& v) {
    BeginArrayElem();
    if (!detail::jsonNilOf<T>(&v)) v.WriteJSONElements(*this);
    EndArray();
  }

  // Building blocks of the above; each Begin needs its End.
  void BeginObject();  // a top-level object
  void BeginObjectKey(std::string_view key);
  void BeginArrayKey(std::string_view key);
  void BeginObjectElem();
  void BeginArrayElem();
  void EndObject();
  void EndArray();

  // The text written so far.
  std::string_view View() const noexcept { return out_; }
  std::string& Bytes() noexcept { return out_; }
  // Empties the text, keeping the capacity.
  void Reset() noexcept {
    out_.clear();
    comma_ = false;
  }

  // For the formatter: a position to return to when a member fails halfway.
  struct Mark {
    // The length of the text, and whether a comma comes next.
    std::size_t size;
    bool comma;
  };
  // The current position, and the way back to one.
  Mark Position() const noexcept { return {out_.size(), comma_}; }
  void Rewind(Mark m) {
    out_.resize(m.size);
    comma_ = m.comma;
  }

 private:
  friend class JSON;
  void key(std::string_view k);
  void elem();
  // A member whose value is JSON text already.
  void rawMember(std::string_view k, std::string_view json);
  // A member under a key already quoted and followed by its colon; `v`
  // between quotes (and escaped) when `quote`, else copied unchanged.
  void quotedKeyMember(std::string_view quotedKey, std::string_view v, bool quote);

  std::string out_;
  bool comma_ = false;  // the next member or element needs a comma before it
  std::string text_;    // the formatter's scratch for fields written as text
};

}  // namespace orvik::formatters
