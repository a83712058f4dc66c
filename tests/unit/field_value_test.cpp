// The text rendering of every kind of field value, and what AnyValue takes
// from user types.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "orvik/DefaultFormatter.h"
#include "orvik/Field.h"
#include "orvik/LogRec.h"
#include "orvik/OwnedFields.h"
#include "support/record_builder.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Describes itself through String(), which both Stringer fields and the elements of an Array field
// use.
struct Named {
  std::string String() const { return "named thing"; }
};
// Writes its own bytes into the sink and hands back the sink's error, so a failed write can reach
// the caller.
struct SelfWriter {
  Error LogWrite(ByteSink& w) const { return w.Write("<self>").err; }
};
// Offers only operator<<. That is enough for a Struct field, but not for a field of StringerType,
// which the error test below relies on.
struct Streams {
  int v;
  friend std::ostream& operator<<(std::ostream& os, const Streams& s) {
    return os << "streams(" << s.v << ")";
  }
};
struct Point {
  int x, y;
};
// Found by nlohmann::json through argument-dependent lookup, so it has to stay in the same
// namespace as Point.
void to_json(nlohmann::json& j, const Point& p) { j = nlohmann::json{{"x", p.x}, {"y", p.y}}; }
// Has none of the text hooks above, so Any falls back to the type name in braces. Renaming this
// type or moving it to another namespace changes the expected text.
struct Opaque {
  int unused = 0;
};
// Its exception has to come back as the Error of ValueString, with the same message, and not
// escape to the caller.
struct Throws {
  std::string String() const { throw std::runtime_error("no text today"); }
};

// Holds text and error together, so a test can also check that a failed rendering left no text.
struct Rendered {
  std::string text;
  Error err;
};

// Copies the bytes out before the local buffer is destroyed. Passing nullptr as the predicate
// turns quoting off.
Rendered render(const Field& f, QuotePredicate q = &shouldQuote) {
  Buffer b;
  Error e = f.ValueString(b, q);
  return {std::string(b.Unread()), e};
}

// Pairs a type tag with a value of the caller's choice, which allows mismatches such as TimeType
// holding an int. A value passed through AnyValue::Borrow must outlive the field.
Field withAny(FieldType t, AnyValue v) {
  Field f;
  f.Key = "k";
  f.Type = t;
  f.Interface = std::move(v);
  return f;
}

// Leaves Interface empty, which gives the nil cases, and sets Integer directly, so a number
// outside the range of the tagged type can be tried.
Field ofType(FieldType t, std::int64_t i = 0) {
  Field f;
  f.Key = "k";
  f.Type = t;
  f.Integer = i;
  return f;
}

TEST(ValueString, EveryKind) {
  // These are named locals because Any borrows such objects instead of copying them; they have to
  // live until the loop has rendered the fields.
  const Named named;
  const SelfWriter self;
  const Streams streams{7};
  const Point point{1, 2};
  const std::vector<std::uint8_t> bytes{0x00, 0xFF};
  const std::vector<std::uint8_t> noBytes;
  const std::array<Named, 2> twoNamed{};
  const std::vector<std::string> words{"x", "y z"};
  const std::vector<int> ints{1, 2};
  const std::vector<int> none;
  const std::map<int, std::string> byNumber{{7, "v"}};
  const std::map<std::string, int> byName{{"a", 1}, {"b c", 2}};
  const std::runtime_error boom("boom");
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  const Error plain = Error::New("x y");
  const ZonedTime zt = testing::SampleTime(2h);
  const int five = 5;
  const double million = 1e6;
  const Opaque opaque;

  // Integer is read according to the tag: 2^32 under Int32Type is not narrowed, and -1 under
  // Uint64Type becomes 2^64 - 1. A quote inside a text causes quoting but is not escaped. Array
  // and Map put a comma after each element, the last one included, while Any prints the same
  // containers in brackets with blanks between.
  struct Case {
    const char* name;
    Field f;
    std::string want;
  } cases[] = {
      {"text with blank", String("k", "a b"), "\"a b\""},
      {"inner quote kept", String("k", "x\"y"), "\"x\"y\""},
      {"empty text", String("k", ""), ""},
      {"bool 2", ofType(BoolType, 2), "true"},
      {"bool 0", ofType(BoolType, 0), "false"},
      {"unknown nil", ofType(UnknownType), "<nil>"},
      {"error nil", ofType(ErrorType), "\"<nil>\""},
      {"int32 unnarrowed", ofType(Int32Type, 4294967296), "4294967296"},
      {"int64 negative", Int64("k", -42), "-42"},
      {"uint64 of -1", ofType(Uint64Type, -1), "18446744073709551615"},
      {"uint32", Uint32("k", 4000000000u), "4000000000"},
      {"float64", Float64("k", 2.5), "2.5"},
      {"float64 integral", Float64("k", 3.0), "3"},
      {"float32", Float32("k", 0.1f), "0.1"},
      {"float negative quoted? no", Float64("k", -1.25), "-1.25"},
      {"millis", Millis("k", 0), "\"Jan  1 00:00:00.000\""},
      {"time zoned", Time("k", zt), "\"2021-06-30 14:05:09.123 +02:00\""},
      {"duration", Duration("k", 90s), "1m30s"},
      {"duration micro", Duration("k", -1000ns), "-1\u00b5s"},
      {"stringer nil", ofType(StringerType), ""},
      {"stringer", Stringer("k", named), "\"named thing\""},
      {"struct log writer", Struct("k", self), "<self>"},
      {"struct streams", Struct("k", streams), "streams(7)"},
      {"struct to_json", Struct("k", point), "{\"x\":1,\"y\":2}"},
      {"struct nil", ofType(StructType), "<nil>"},
      {"binary", Binary("k", bytes), "[00FF]"},
      {"binary string_view", Binary("k", std::string_view("\x01\xab", 2)), "[01AB]"},
      {"binary none", Binary("k", noBytes), "[]"},
      {"binary number", withAny(BinaryType, AnyValue::Borrow(five)), "[5]"},
      {"array texts", Array("k", words), "x,\"y z\","},
      {"array ints", Array("k", ints), "1,2,"},
      {"array empty", Array("k", none), ""},
      {"array of stringers", Array("k", twoNamed), "\"named thing\",\"named thing\","},
      {"map number key", Map("k", byNumber), "<int Value>=v,"},
      {"map text keys", Map("k", byName), "a=1,b c=2,"},
      {"err exception", Err("k", boom), "boom"},
      {"err code", Err("k", enoent), "\"No such file or directory\""},
      {"err orvik", Err("k", plain), "\"x y\""},
      {"err success", Err("k", Error()), "\"<nil>\""},
      {"any list", Any("k", ints), "[1 2]"},
      {"any map", Any("k", byName), "map[a:1 b c:2]"},
      {"any opaque", Any("k", opaque), "{orvik::(anonymous namespace)::Opaque}"},
      {"any literal", Any("k", "lit"), "lit"},
      {"any double", Any("k", million), "1e+06"},
  };
  for (const Case& c : cases) {
    const Rendered r = render(c.f);
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.text, c.want) << c.name;
  }
}

TEST(ValueString, NoPredicateQuotesNothing) {
  EXPECT_EQ(render(String("k", "a b"), nullptr).text, "a b");
  EXPECT_EQ(render(Millis("k", 0), nullptr).text, "Jan  1 00:00:00.000");
  EXPECT_EQ(render(ofType(ErrorType), nullptr).text, "<nil>");
}

TEST(ValueString, RenderingErrorsWriteNothing) {
  const int number = 5;
  const Streams streams{1};
  // The cases cover a tag whose value has the wrong type or is absent, tags that name no known
  // type, and a value whose own method throws.
  struct Case {
    Field f;
    std::string want;
  } cases[] = {
      {withAny(TimeType, AnyValue::Borrow(number)), "invalid time"},
      {ofType(TimeType), "invalid time"},
      {ofType(20), "invalid type 20"},
      {ofType(255), "invalid type 255"},
      {withAny(StringerType, AnyValue::Borrow(streams)),
       "the value for field k cannot describe itself as text"},
      {Stringer("k", Throws{}), "no text today"},
  };
  for (const Case& c : cases) {
    const Rendered r = render(c.f);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.text, "") << c.want;
  }
}

TEST(AnyValue, StoredFieldsOwnCopiesThatOutliveTheBorrowedObjects) {
  OwnedFields stored;
  {
    std::string s = "temporary text";
    const std::string_view sv = s;
    // Stored through a reference to its base class. A plain copy of the std::exception part would
    // lose the text, so the expected "the message" shows that it is kept.
    std::logic_error derived("the message");
    const std::exception& base = derived;
    const std::vector<int> v{4, 5};
    const std::span<const int> sp(v);
    const char* cstr = s.c_str();
    // The two lists are stored one after the other, so Fields() later returns 3 + 2 = 5 entries in
    // this order.
    stored.Assign({{Any("view", sv), Any("text", s), Err("error", base)}},
                  {{Any("span", sp), Any("cstr", cstr)}});
    // The length stays the same, so the string keeps its buffer, and a stored view or pointer into
    // it would now show X characters.
    s.assign(s.size(), 'X');  // the copies do not see later changes either
  }
  // A copy of the storage copies the stored values again, and survives it.
  auto copy = std::make_unique<OwnedFields>(stored);
  // Emptying the source first proves that the copy does not lean on its storage.
  stored.Clear();
  const std::span<const Field> fs = copy->Fields();
  ASSERT_EQ(fs.size(), 5u);
  const char* want[] = {"temporary text", "temporary text", "the message", "[4 5]",
                        "temporary text"};
  for (std::size_t i = 0; i < fs.size(); ++i) {
    std::string out;
    detail::AppendValueText(out, fs[i].Interface);
    EXPECT_EQ(out, want[i]) << fs[i].Key;
  }
  OwnedFields moved = std::move(*copy);
  // Destroys the object that was moved from, so the moved fields must not point into it.
  copy.reset();
  std::string out;
  detail::AppendValueText(out, moved.Fields()[0].Interface);
  EXPECT_EQ(out, "temporary text");
  EXPECT_FALSE(AnyValue().HasValue());
}

TEST(AnyValue, BorrowedValueIsNotCopied) {
  std::string s = "before";
  const Field f = Any("k", s);
  // The address is compared, since equal text alone would not rule out a copy.
  EXPECT_EQ(f.Interface.get(), &s);
  s = "after";
  EXPECT_EQ(render(f).text, "after");
}

TEST(AnyValue, RecordKeepsOwnedCopiesOfItsFields) {
  // Declared outside the block so the record outlives the key, value and list it was built from;
  // the checks after the block pass only if Build took copies of all three.
  std::unique_ptr<LogRec> rec;
  {
    std::string key = "user";
    std::string value = "alice smith";
    std::vector<std::string> list{"a", "b"};
    rec = testing::RecordBuilder().Fields({String(key, value), Array("l", list)}).Build();
  }
  ASSERT_EQ(rec->Fields().size(), 2u);
  EXPECT_EQ(rec->Fields()[0].Key, "user");
  EXPECT_EQ(render(rec->Fields()[0]).text, "\"alice smith\"");
  EXPECT_EQ(render(rec->Fields()[1]).text, "a,b,");
}

}  // namespace
}  // namespace orvik
