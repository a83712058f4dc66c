// Feeds random records (keys, texts, numbers, values of every field kind,
// random settings) to both formatters. The JSON formatter must always give
// exactly one valid JSON object and one newline; nothing may crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvik/DefaultFormatter.h"
#include "orvik/Field.h"
#include "orvik/LogRec.h"
#include "orvik/formatters/JSON.h"
#include "orvik/formatters/JSONWriter.h"
#include "support/record_builder.h"

namespace {

using namespace orvik;

// Offers WriteJSONMembers and IsNil but neither String() nor operator<<, so AnyValue gives it the
// JSON object form with a nil test, and its text form is only the type name in braces. The same
// random text serves as key, member value and list element, so escaping is tried in all three
// places.
struct Nested {
  std::string text;
  std::int64_t n;
  bool nil;
  bool IsNil() const { return nil; }
  void WriteJSONMembers(formatters::JSONWriter& w) const {
    w.StringKey(text, text);
    w.Int64Key("n", n);
    w.BeginArrayKey("list");
    w.StringElem(text);
    w.Float64Elem(static_cast<double>(n) / 3);
    w.EndArray();
  }
};

// Aborting is what makes the fuzzer keep the input as a crash. The checks below also rely on it
// not returning: each may assume that the earlier ones held.
void fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "%s: [%s]\n", what, line.c_str());
  std::abort();
}

}  // namespace

// The order of the Consume calls decides what each input byte means, so moving one changes what
// saved inputs stand for. When the bytes run out, integers come back as the lower bound of their
// range, bools as false and strings as empty, so even an empty input builds a record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  formatters::JSON json;
  json.DisableTimestamp = in.ConsumeBool();
  json.DisableLevel = in.ConsumeBool();
  json.DisableMsg = in.ConsumeBool();
  json.DisableFields = in.ConsumeBool();
  json.DisableStacktrace = in.ConsumeBool();
  json.EnableCaller = in.ConsumeBool();
  if (in.ConsumeBool()) json.TimestampFormat = in.ConsumeRandomLengthString(24);
  if (in.ConsumeBool()) json.KeyMsg = in.ConsumeRandomLengthString(8);
  if (in.ConsumeBool()) json.KeyGroupFields = in.ConsumeRandomLengthString(8);
  if (in.ConsumeBool()) json.KeyCaller = in.ConsumeRandomLengthString(8);

  // Braces evaluate their initializers from left to right, so the bytes are read in a fixed order;
  // function arguments would not promise that.
  Level level{in.ConsumeIntegral<LevelID>(), in.ConsumeRandomLengthString(12), in.ConsumeBool(),
              in.ConsumeIntegral<Color>()};
  const std::string msg = in.ConsumeRandomLengthString(64);
  const std::string caller = in.ConsumeRandomLengthString(32);
  ZonedTime t;
  // The limits stay inside the 64-bit range of about ±9.22e18 ns, which leaves room to add the
  // offset of up to 18 hours without overflow.
  t.Instant = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(in.ConsumeIntegralInRange<std::int64_t>(-9'000'000'000'000'000'000,
                                                                       9'000'000'000'000'000'000)));
  t.Offset = std::chrono::seconds(in.ConsumeIntegralInRange<int>(-18 * 3600, 18 * 3600));

  // Values the fields borrow; they outlive the record below.
  std::vector<std::string> texts;
  std::vector<std::int64_t> ints;
  std::map<std::string, std::string> map;
  std::vector<std::uint8_t> bytes;
  std::vector<ZonedTime> times{t};
  Nested nested{in.ConsumeRandomLengthString(8), in.ConsumeIntegral<std::int64_t>(),
                in.ConsumeBool()};
  // texts and ints grow together, which the frames below rely on. The map can end up smaller,
  // since a repeated key overwrites its entry.
  for (int i = 0, n = in.ConsumeIntegralInRange(0, 4); i < n; ++i) {
    texts.push_back(in.ConsumeRandomLengthString(16));
    ints.push_back(in.ConsumeIntegral<std::int64_t>());
    map[in.ConsumeRandomLengthString(6)] = in.ConsumeRandomLengthString(6);
    bytes.push_back(in.ConsumeIntegral<std::uint8_t>());
  }

  std::vector<std::string> keys;
  std::vector<Field> fields;
  const int nfields = in.ConsumeIntegralInRange(0, 8);
  // Each field takes two strings, so 8 fields need 16. Interface may hold the address of one of
  // them; without the reserve, a later push_back could move the strings and leave it dangling.
  keys.reserve(static_cast<std::size_t>(nfields) * 2);
  for (int i = 0; i < nfields; ++i) {
    keys.push_back(in.ConsumeRandomLengthString(10));
    keys.push_back(in.ConsumeRandomLengthString(24));
    Field f;
    f.Key = keys[keys.size() - 2];
    // Type is drawn independently of Interface, so a field's kind often meets a value that does
    // not fit it, or none at all.
    f.Type = in.ConsumeBool() ? in.ConsumeIntegralInRange<FieldType>(0, 19)
                              : in.ConsumeIntegral<FieldType>();
    f.Integer = in.ConsumeIntegral<std::int64_t>();
    std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
    // Copying raw bits also reaches NaN, the infinities and subnormal numbers.
    std::memcpy(&f.Float, &bits, sizeof bits);
    f.String = keys.back();
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 1:
        f.Interface = AnyValue::Borrow(keys.back());
        break;
      case 2:
        f.Interface = AnyValue::Borrow(texts);
        break;
      case 3:
        f.Interface = AnyValue::Borrow(map);
        break;
      case 4:
        f.Interface = AnyValue::Borrow(bytes);
        break;
      case 5:
        f.Interface = AnyValue::Borrow(times[0]);
        break;
      case 6:
        f.Interface = AnyValue::Borrow(nested);
        break;
      case 7:
        f.Interface = AnyValue::Borrow(ints);
        break;
      default:
        break;
    }
    fields.push_back(f);
  }

  std::vector<StackFrame> frames;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The second text is taken from the other end: with three texts, frame 0 gets texts[0] and
    // texts[2].
    frames.push_back(StackFrame{i, texts[i], texts[texts.size() - 1 - i], ints[i], 0, {}, 0});
  }

  auto rec = orvik::testing::RecordBuilder()
                 .Time(t)
                 .Level(level)
                 .Msg(msg)
                 .Caller(caller)
                 .Fields(fields)
                 .Frames(frames)
                 .Build();

  Buffer out;
  if (Error e = json.Format(*rec, level, out)) fail("json format failed", e.Message());
  const std::string line(out.Unread());
  if (line.empty() || line.back() != '\n') fail("no final newline", line);
  const std::string object = line.substr(0, line.size() - 1);
  // Checked apart from the parse, because JSON allows newlines between tokens and the parser would
  // accept them.
  if (object.find('\n') != std::string::npos) fail("newline inside", line);
  // With exceptions off, bad input gives a discarded value. Text after the first object is refused
  // too, so two objects on one line fail.
  const nlohmann::json parsed = nlohmann::json::parse(object, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) fail("not one JSON object", line);

  Buffer plain;
  (void)DefaultFormatter().Format(*rec, level, plain);
  // Whatever the texts hold, the one-line form is one line.
  Buffer one;
  if (!DefaultFormatter(DefaultFormatterOptions{.OneLine = true}).Format(*rec, level, one)) {
    const std::string_view l = one.Unread();
    // The first line break must be the last byte: "a\n" gives 1 and passes, "a\r\n" gives 1 where
    // 2 is needed and fails.
    if (l.empty() || l.find_first_of("\r\n") != l.size() - 1) {
      fail("one-line form is not one line", std::string(l));
    }
  }
  for (const Field& f : rec->Fields()) {
    Buffer b;
    (void)f.ValueString(b, &shouldQuote);
  }
  return 0;
}
