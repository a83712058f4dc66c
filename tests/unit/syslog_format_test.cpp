#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "orvik/Level.h"
#include "targets/SyslogFormat.h"

namespace orvik::targets::detail {
namespace {

Stamp at(int year, int mon, int day, int h, int m, int s, long offset, int micros = 0) {
  Stamp t;
  t.tm.tm_year = year - 1900;
  t.tm.tm_mon = mon - 1;
  t.tm.tm_mday = day;
  t.tm.tm_hour = h;
  t.tm.tm_min = m;
  t.tm.tm_sec = s;
  t.offset = offset;
  t.micros = micros;
  return t;
}

TEST(SyslogSeverity, ComparesTheWholeLevelWithTheStandardOnes) {
  Level errorOtherColor = Level::Error;
  errorOtherColor.Color = Green;
  Level warnWithStack = Level::Warn;
  warnWithStack.Stacktrace = true;
  Level errorOtherName = Level::Error;
  errorOtherName.Name = "ERROR";
  const struct {
    Level level;
    int severity;
  } cases[] = {
      {Level::Panic, 2},  {Level::Fatal, 2},
      {Level::Error, 3},  {Level::Warn, 4},
      {Level::Info, 6},   {Level::Debug, 7},
      {Level::Trace, 7},  {Level{77, "Summary", false, NoColor}, 6},
      {Level{}, 6},       {errorOtherColor, 6},
      {warnWithStack, 6}, {errorOtherName, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeverityOf(c.level), c.severity) << c.level.Name << " id " << c.level.ID;
  }
}

TEST(SyslogForms, LocalSocketFormIsTheShortHeaderWithoutHostName) {
  const struct {
    Stamp t;
    int pri;
    std::string text, want;
  } cases[] = {
      {at(2021, 6, 15, 14, 3, 7, 7200), 6, "{\"msg\":\"x\"}\n",
       "<6>Jun 15 14:03:07 rirodedivire[4242]: {\"msg\":\"x\"}\n"},
      // The day is padded with a space; hours, minutes and seconds with zeros.
      {at(2021, 1, 5, 0, 0, 9, 0), 3, "boot", "<3>Jan  5 00:00:09 rirodedivire[4242]: boot\n"},
      {at(1999, 12, 31, 23, 59, 59, -18000), 7, "a b",
       "<7>Dec 31 23:59:59 rirodedivire[4242]: a b\n"},
      {at(2024, 2, 29, 9, 8, 7, 0), 2, "", "<2>Feb 29 09:08:07 rirodedivire[4242]: \n"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLocalForm(out, c.pri, c.t, "rirodedivire", 4242, c.text, false);
    EXPECT_EQ(out, c.want);
  }
}

TEST(SyslogForms, NetworkFormHasRFC3339SecondsAndTheZoneOffset) {
  const struct {
    long offset;
    std::string stamp;
  } zones[] = {
      {7200, "2021-06-15T14:03:07+02:00"},   {0, "2021-06-15T14:03:07Z"},
      {-12600, "2021-06-15T14:03:07-03:30"}, {20700, "2021-06-15T14:03:07+05:45"},
      {-36000, "2021-06-15T14:03:07-10:00"}, {50400, "2021-06-15T14:03:07+14:00"},
  };
  for (const auto& z : zones) {
    std::string out;
    AppendNetForm(out, 6, at(2021, 6, 15, 14, 3, 7, z.offset, 999999), "app1", "rirodedivire", 4242,
                  "{\"msg\":\"x\"}\n");
    EXPECT_EQ(out, "<6> " + z.stamp + " app1 rirodedivire[4242]: {\"msg\":\"x\"}\n");
  }
}

// Every plain message ends with exactly one newline. Where that newline
// frames the message on a stream (TCP, TLS, the local stream socket), each
// other LF and CR is escaped, so text such as the forged record below stays
// inside its own message; a datagram is its own frame and keeps its bytes.
TEST(SyslogForms, OneNewlineEndsEveryPlainMessageAndFramedFormsEscapeTheRest) {
  const std::string forged = "ok\n<0> 2026-01-01T00:00:00Z host evil[1]: forged";
  const struct {
    std::string text, framed, datagram;  // what follows "t[1]: "
  } cases[] = {
      {"line\n", "line\n", "line\n"},
      {"line", "line\n", "line\n"},
      {"", "\n", "\n"},
      {"\n", "\n", "\n"},
      {"two\n\n", "two#012\n", "two\n\n"},
      {"a\nb", "a#012b\n", "a\nb\n"},
      {"a\r\nb\r\n", "a#015#012b#015\n", "a\r\nb\r\n"},
      {"\r", "#015\n", "\r\n"},
      {"\n\n\n", "#012#012\n", "\n\n\n"},
      {"tab\tand #012 stay", "tab\tand #012 stay\n", "tab\tand #012 stay\n"},
      {forged, "ok#012<0> 2026-01-01T00:00:00Z host evil[1]: forged\n", forged + "\n"},
  };
  const Stamp t = at(2021, 6, 15, 14, 3, 7, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string dgram, stream, net;
    AppendLocalForm(dgram, 6, t, "t", 1, c.text, false);
    AppendLocalForm(stream, 6, t, "t", 1, c.text, true);
    AppendNetForm(net, 6, t, "h", "t", 1, c.text);
    EXPECT_EQ(dgram, "<6>Jun 15 14:03:07 t[1]: " + c.datagram);
    EXPECT_EQ(stream, "<6>Jun 15 14:03:07 t[1]: " + c.framed);
    EXPECT_EQ(net, "<6> 2021-06-15T14:03:07Z h t[1]: " + c.framed);
  }
  // A tag is escaped the same way (the program name becomes the tag as it is).
  std::string net;
  AppendNetForm(net, 6, t, "h", "a\nb", 1, "x");
  EXPECT_EQ(net, "<6> 2021-06-15T14:03:07Z h a#012b[1]: x\n");

  // The octet-counted form keeps the text's bytes: its length ends the frame.
  std::string counted;
  AppendRFC5424Form(counted, 6, at(2021, 6, 15, 14, 3, 7, 0, 0), "h", "t", 1, forged + "\r\n");
  const std::string msg = "<6>1 2021-06-15T14:03:07.000000Z h t 1 - - " + forged + "\r";
  EXPECT_EQ(counted, std::to_string(msg.size()) + " " + msg);
}

TEST(SyslogForms, RFC5424FormIsOctetCountedWithMicrosecondsAndNoFinalNewline) {
  std::string out;
  AppendRFC5424Form(out, 3, at(2021, 6, 15, 14, 3, 7, 7200, 42), "app1", "rirodedivire", 4242,
                    "{\"msg\":\"x\"}\n");
  const std::string msg =
      "<3>1 2021-06-15T14:03:07.000042+02:00 app1 rirodedivire 4242 - - {\"msg\":\"x\"}";
  EXPECT_EQ(out, std::to_string(msg.size()) + " " + msg);

  // Header fields stay well-formed: "-" for empty, unprintables and spaces
  // replaced, the app name cut at 48 bytes; the text is kept as it is.
  out.clear();
  AppendRFC5424Form(out, 6, at(2021, 6, 15, 14, 3, 7, 0, 0), "",
                    "my tag\x01" + std::string(60, 'x'), 7, "a\nb");
  const std::string app = "my_tag_" + std::string(41, 'x');
  const std::string msg2 = "<6>1 2021-06-15T14:03:07.000000Z - " + app + " 7 - - a\nb";
  EXPECT_EQ(out, std::to_string(msg2.size()) + " " + msg2);
}

TEST(SyslogBase64, DecodesOnlyPaddedStandardBase64) {
  const struct {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"aGVsbG8=", true, "hello"},
      {"aGVsbG8h", true, "hello!"},
      {"aGVsbA==", true, "hell"},
      {"aGVs\r\nbG8=\n", true, "hello"},
      {"", true, ""},
      {"aGVsbG8", false, ""},
      {"aGVsbA=", false, ""},
      {"aGVs bG8=", false, ""},
      {"aGVsbG8=aGVs", false, ""},
      {"a-_b", false, ""},
      {"aGVsbG9=", false, ""},
      {"/etc/no/such/file", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeBase64(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace orvik::targets::detail

namespace orvik::targets::detail {
namespace {

// The clock reading follows the process's zone (POSIX zone strings need no
// zone database): its offset, and "Z" only for a zero offset.
TEST(SyslogClock, LocalNowCarriesTheProcessZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  const struct {
    const char* tz;
    long offset;
    const char* suffix;
  } zones[] = {{"XXX-05:45", 20700, "+05:45"}, {"UTC0", 0, "Z"}, {"YYY03:30", -12600, "-03:30"}};
  for (const auto& z : zones) {
    ::setenv("TZ", z.tz, 1);
    ::tzset();
    Stamp t = LocalNow();
    EXPECT_EQ(t.offset, z.offset) << z.tz;
    std::string out;
    AppendRFC3339(out, t, false);
    EXPECT_EQ(out.substr(19), z.suffix) << out;
  }
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace orvik::targets::detail
