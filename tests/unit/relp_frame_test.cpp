// RELP frames: what the target writes, and what its reader makes of good,
// incomplete and malformed bytes from a server.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "targets/RelpFrame.h"

namespace orvik::targets::detail {
namespace {

using namespace std::string_view_literals;

// Number, command, length and data are separated by single blanks and closed by a newline. The
// length counts bytes: 14 + 1 + 15 = 30 for the open data with its inner newline. With empty data
// the blank after the length is dropped too, as in "close 0". Each call appends, so the three
// frames pile up in one string.
TEST(RelpFrame, WritesNumberCommandLengthAndData) {
  std::string out;
  AppendRelpFrame(out, 1, "open", "relp_version=0\ncommands=syslog");
  AppendRelpFrame(out, 42, "syslog", "<6> a b");
  AppendRelpFrame(out, 999999999, "close", "");
  EXPECT_EQ(out,
            "1 open 30 relp_version=0\ncommands=syslog\n"
            "42 syslog 7 <6> a b\n"
            "999999999 close 0\n");
  EXPECT_EQ(NextRelpTxnr(1), 2u);
  // The number after the largest is 1; 0 is skipped, and in the table of the next test it comes
  // with serverclose.
  EXPECT_EQ(NextRelpTxnr(MaxRelpTxnr), 1u);
}

TEST(RelpFrame, ReadsGoodIncompleteAndMalformedFrames) {
  // A length of 101 is refused as soon as it has been read, before any data arrives, so a reader
  // need not gather a frame that would be turned down anyway.
  constexpr std::size_t maxData = 100;
  const struct {
    std::string_view in;
    // NeedMore means that the bytes so far could still begin a good frame, Malformed that no
    // further byte can mend them. The frame's parts are compared only for complete frames, the
    // reason only for malformed ones.
    RelpParse want;
    std::uint64_t txnr;
    std::string_view command, data;
    // Bytes the frame takes up in the input, closing newline included: 2 + 4 + 2 + 6 + 1 = 15 for
    // the first row.
    std::size_t used;
    std::string_view why;  // part of the reason for a malformed frame
  } cases[] = {
      {"2 rsp 6 200 OK\n", RelpParse::Frame, 2, "rsp", "200 OK", 15, ""},
      {"5 rsp 0\n", RelpParse::Frame, 5, "rsp", "", 8, ""},
      {"0 serverclose 0\n", RelpParse::Frame, 0, "serverclose", "", 16, ""},
      {"7 rsp 0 \n", RelpParse::Frame, 7, "rsp", "", 9, ""},
      // Data may hold newlines and spaces: the length, not a LF, ends them.
      {"1 rsp 15 200 OK\nab\n cd e\n", RelpParse::Frame, 1, "rsp", "200 OK\nab\n cd e", 25, ""},
      // Only the first frame is taken; the rest waits for the next call.
      {"3 rsp 6 200 OK\n4 rsp", RelpParse::Frame, 3, "rsp", "200 OK", 15, ""},
      {"999999999 rsp 6 200 OK\n", RelpParse::Frame, 999999999, "rsp", "200 OK", 23, ""},
      {"", RelpParse::NeedMore, 0, "", "", 0, ""},
      {"12", RelpParse::NeedMore, 0, "", "", 0, ""},
      {"12 rs", RelpParse::NeedMore, 0, "", "", 0, ""},
      {"12 rsp 1", RelpParse::NeedMore, 0, "", "", 0, ""},
      {"12 rsp 10 200", RelpParse::NeedMore, 0, "", "", 0, ""},
      {"12 rsp 6 200 OK", RelpParse::NeedMore, 0, "", "", 0, ""},
      {"1000000000 rsp 0\n", RelpParse::Malformed, 0, "", "", 0, "more than 9 digits"},
      {"x rsp 0\n", RelpParse::Malformed, 0, "", "", 0, "not a number"},
      {" 1 rsp 0\n", RelpParse::Malformed, 0, "", "", 0, "not a number"},
      {"1-rsp 0\n", RelpParse::Malformed, 0, "", "", 0, "not followed by a space"},
      {"1  rsp 0\n", RelpParse::Malformed, 0, "", "", 0, "not a word"},
      {"1 r5p 0\n", RelpParse::Malformed, 0, "", "", 0, "command is not followed"},
      {"1 abcdefghijklmnopqrstuvwxyzabcdefg 0\n", RelpParse::Malformed, 0, "", "", 0,
       "longer than 32"},
      {"1 rsp x\n", RelpParse::Malformed, 0, "", "", 0, "not a number"},
      {"1 rsp 1234567890 ", RelpParse::Malformed, 0, "", "", 0, "more than 9 digits"},
      {"1 rsp 101 ", RelpParse::Malformed, 0, "", "", 0, "above the limit"},
      {"1 rsp 6\n200 OK\n", RelpParse::Malformed, 0, "", "", 0, "length is not followed"},
      {"1 rsp 6 200 OKX", RelpParse::Malformed, 0, "", "", 0, "not ended by a newline"},
      {"1 rsp 0 x\n", RelpParse::Malformed, 0, "", "", 0, "not ended by a newline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    RelpFrame f;
    std::size_t used = 0;
    std::string why;
    ASSERT_EQ(ParseRelpFrame(c.in, maxData, f, used, why), c.want) << why;
    if (c.want == RelpParse::Frame) {
      EXPECT_EQ(f.txnr, c.txnr);
      EXPECT_EQ(f.command, c.command);
      EXPECT_EQ(f.data, c.data);
      EXPECT_EQ(used, c.used);
    }
    if (c.want == RelpParse::Malformed) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

// The status is exactly three digits, followed by a blank, a newline or the end. The text runs
// from after the blank to the first newline, so the further lines of an answer to open are not
// part of it. "418\nx" gives an empty text, while "200OK" fails for want of a separator.
TEST(RelpFrame, ReadsTheStatusOfAnAnswer) {
  const struct {
    std::string_view data;
    bool ok;
    int code;
    std::string_view text;
  } cases[] = {
      {"200 OK", true, 200, "OK"},
      {"200 OK\nrelp_version=0\ncommands=syslog", true, 200, "OK"},
      {"500 command not supported", true, 500, "command not supported"},
      {"200", true, 200, ""},
      {"418\nx", true, 418, ""},
      {"", false, 0, ""},
      {"20", false, 0, ""},
      {"2x0 OK", false, 0, ""},
      {"200OK", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data));
    int code = 0;
    std::string_view text;
    // After a refusal the values of code and text are left unchecked, so callers should not rely
    // on them.
    ASSERT_EQ(ParseRelpStatus(c.data, code, text), c.ok);
    if (c.ok) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
}  // namespace orvik::targets::detail
