// The journal target's options, its key mapping and the bytes it sends, read
// by a private datagram socket standing in for the journal.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/targets/Journal.h"
#include "support/record_builder.h"
#include "support/syslog_server.h"
#include "targets/JournalWire.h"

namespace orvik::targets {
namespace {

using namespace std::string_literals;
using testing::RecordBuilder;
using testing::ScopedTempDir;

TEST(JournalOptionsJSON, RoundTripsEveryKeyAndRejectsWhatItCannotRead) {
  JournalOptions o;
  o.Identifier = "billing";
  o.Socket = "/run/systemd/journal.app/socket";
  o.SendTimeout = std::chrono::milliseconds(250);
  // Both sides are parsed before comparing, so key order and spacing in the written text do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(o.ToJSON()), nlohmann::json::parse(R"({"identifier":"billing",
                "socket":"/run/systemd/journal.app/socket","sendTimeout":"250ms"})"));
  auto back = JournalOptions::FromJSON(o.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, o);
  auto partial = JournalOptions::FromJSON(R"({"identifier":"x"})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->SendTimeout, DefaultJournalSendTimeout);
  EXPECT_TRUE(partial->Socket.empty());
  // Below a millisecond, and in more than one unit, as the syslog options read them.
  auto fine = JournalOptions::FromJSON(R"({"sendTimeout":"1.5ms"})");
  ASSERT_TRUE(fine.ok()) << fine.error().Message();
  EXPECT_EQ(fine->SendTimeout, std::chrono::microseconds(1500));
  EXPECT_EQ(nlohmann::json::parse(fine->ToJSON())["sendTimeout"], "1.5ms");
  EXPECT_EQ(JournalOptions::FromJSON(R"({"sendTimeout":"1m30s"})")->SendTimeout,
            std::chrono::seconds(90));

  const struct {
    // Each row pairs an input with the whole error text, which names the key and what was wrong:
    // the JSON type, the duration's form or its range. Unknown keys are refused too, so a misspelt
    // name cannot pass unnoticed.
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"identifier":1})", "journal options: \"identifier\" must be a string, got number"},
      {R"({"socket":null})", "journal options: \"socket\" must be a string, got null"},
      {R"({"sendTimeout":250})",
       "journal options: \"sendTimeout\" must be a duration text such as \"10s\", got number"},
      {R"({"sendTimeout":"250"})",
       "journal options: \"sendTimeout\" is not a duration text: \"250\" (want a form such as "
       "\"10s\", \"1.5s\", \"250ms\")"},
      {R"({"sendTimeout":"9999999999h"})",
       "journal options: \"sendTimeout\" is out of range: \"9999999999h\""},
      {R"({"send_timeout_ms":250})", "journal options: unknown key \"send_timeout_ms\""},
      {R"({"tag":"x"})", "journal options: unknown key \"tag\""},
      {R"("x")", "journal options: want a JSON object, got string"},
      {R"({)", "journal options: not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = JournalOptions::FromJSON(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(JournalOptionsCheckValid, NamesTheFault) {
  JournalOptions ok;
  EXPECT_TRUE(ok.CheckValid().ok());
  JournalOptions longPath;
  // The slash and 107 letters make 108 bytes, one over the limit, because sun_path holds 108 bytes
  // on Linux and the last is kept for the terminating NUL.
  longPath.Socket = "/" + std::string(107, 'a');
  EXPECT_EQ(longPath.CheckValid().Message(),
            "journal options: socket path is longer than 107 bytes");
  JournalOptions nul;
  // The length of 8 is given explicitly, since a string built from the literal alone would stop at
  // the NUL and lose the fault under test.
  nul.Socket = std::string("/run/a\0b", 8);
  EXPECT_EQ(nul.CheckValid().Message(), "journal options: socket path contains a NUL byte");
  JournalOptions negative;
  negative.SendTimeout = std::chrono::milliseconds(-1);
  EXPECT_EQ(negative.CheckValid().Message(),
            "journal options: send timeout must not be negative, got -1ms");
  // Init refuses the same options before it opens anything.
  auto t = NewJournalTarget(std::make_shared<JournalOptions>(negative));
  // Construction takes the invalid options without complaint; CheckValid's message comes out of
  // Init. A null pointer, by contrast, is refused at construction.
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Init().Message(), "journal options: send timeout must not be negative, got -1ms");
  EXPECT_EQ(NewJournalTarget(nullptr).error().Message(), "params cannot be nil");
}

// ASCII letters become upper case, digits and underscores stay, every other byte becomes '_', and
// leading underscores go. A result that starts with a digit or equals a name the target writes
// itself gets the prefix FIELD_, an empty one becomes FIELD, and the whole is cut to 64 bytes. The
// last row counts the prefix in: 7 bytes of FIELD_1 plus 57 K make 64.
TEST(JournalKeys, MapIntoTheJournalsAlphabet) {
  const struct {
    std::string key;
    std::string want;
  } cases[] = {
      {"user", "USER"},
      {"Request_ID", "REQUEST_ID"},
      {"http.status-code", "HTTP_STATUS_CODE"},
      {"user name", "USER_NAME"},
      {"_private", "PRIVATE"},
      {"__a__b", "A__B"},
      {"\xc3\xbcn\xc3\xaf", "N__"},  // "ünï": each byte of a non-ASCII letter is '_'
      {"2fa", "FIELD_2FA"},
      {"_9", "FIELD_9"},
      {"", "FIELD"},
      {"...", "FIELD"},
      {"message", "FIELD_MESSAGE"},
      {"Priority", "FIELD_PRIORITY"},
      {"syslog_identifier", "FIELD_SYSLOG_IDENTIFIER"},
      {"code_file", "FIELD_CODE_FILE"},
      {"code_line", "FIELD_CODE_LINE"},
      {"code_func", "FIELD_CODE_FUNC"},
      {"message_id", "MESSAGE_ID"},  // the journal's catalogue field stays usable
      {std::string(70, 'k'), std::string(64, 'K')},
      {"1" + std::string(70, 'k'), "FIELD_1" + std::string(57, 'K')},
  };
  for (const auto& c : cases) {
    std::string out = "PRE";
    detail::AppendJournalKey(out, c.key);
    EXPECT_EQ(out, "PRE" + c.want) << c.key;
  }
}

// The binary form is the name, a newline, the value's length as eight little-endian bytes, the
// value and a newline. The value x\ny has three bytes, hence \x03 and seven zeros. Without the
// length a reader would take the text after the inner newline for another field.
TEST(JournalFields, UseTheBinaryFormOnlyForValuesWithANewline) {
  std::string out;
  detail::AppendJournalField(out, "A", "plain = value");
  detail::AppendJournalField(out, "EMPTY", "");
  detail::AppendJournalField(out, "B", "x\ny");
  detail::AppendJournalField(out, "NUL", std::string_view("a\0b", 3));
  EXPECT_EQ(out, "A=plain = value\nEMPTY=\nB\n\x03\0\0\0\0\0\0\0x\ny\nNUL=a\0b\n"s);
}

#if !defined(ORVIK_WITH_JOURNAL)

TEST(JournalTarget, FailsAtInitInALibraryBuiltWithoutIt) {
  auto j = NewJournalTarget(std::make_shared<JournalOptions>());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.value()->Init().Message(),
            "journal: this library was built without journal support (ORVIK_WITH_JOURNAL=OFF)");
}

#else

// A bound datagram socket in a folder of its own, as the journal's socket.
class FakeJournal {
 public:
  // The path is built from the folder, so dir_ must stay declared before path_: members are
  // initialised in declaration order, whatever the list says.
  FakeJournal() : dir_("journal-sock"), path_(dir_.path() + "/socket") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the zero from addr{} as terminator. A
    // longer path is cut here, and Bound() then reports false by comparing its full size with the
    // array.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // The result is kept for Bound() because gtest's ASSERT macros cannot be used in a
    // constructor; tests check it before they go on.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FakeJournal() { Close(); }
  bool Bound() const { return bound_ && path_.size() < sizeof(sockaddr_un::sun_path); }
  const std::string& Path() const { return path_; }
  // Setting fd_ to -1 lets a test close the socket early and the destructor call this again
  // without closing an unrelated descriptor that has reused the number.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One entry: the datagram's bytes, or the contents of the file it passed
  // (then `passedSealed` tells whether that file was sealed against change).
  struct Entry {
    std::string bytes;
    bool passedFile = false;
    bool passedSealed = false;
  };
  // Waits up to five seconds for one datagram. On a timeout or a failed read the entry is empty,
  // so the caller's comparison fails instead of the test hanging.
  Entry Receive() {
    Entry e;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return e;
    std::string buf(1 << 18, '\0');
    iovec iov{buf.data(), buf.size()};
    // Room for one passed descriptor, aligned as cmsghdr because the CMSG_ macros read headers
    // straight out of this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0) return e;
    e.bytes.assign(buf.data(), static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      e.passedFile = true;
      const int seals = ::fcntl(fd, F_GET_SEALS);
      const int want = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
      // The sign is tested first because fcntl returns -1 for a file that cannot be sealed, and -1
      // has every bit set, so the mask test alone would succeed.
      e.passedSealed = seals >= 0 && (seals & want) == want;
      char chunk[65536];
      ssize_t r;
      // pread names its offset and leaves the file position alone, which a passed descriptor
      // shares with the sender. The offset is the count of bytes gathered so far, so reading
      // starts at the file's beginning when the datagram carried no bytes of its own.
      while ((r = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(e.bytes.size()))) > 0) {
        e.bytes.append(chunk, static_cast<std::size_t>(r));
      }
      ::close(fd);
    }
    return e;
  }

 private:
  ScopedTempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

std::shared_ptr<Journal> journalAt(const std::string& path, std::string identifier = "orvtest",
                                   std::chrono::nanoseconds timeout = DefaultJournalSendTimeout) {
  auto o = std::make_shared<JournalOptions>();
  o->Socket = path;
  o->Identifier = std::move(identifier);
  o->SendTimeout = timeout;
  return NewJournalTarget(o).value();
}

TEST(JournalTarget, SendsOneEntryWithMessagePriorityIdentifierCallerAndFields) {
  FakeJournal fake;
  ASSERT_TRUE(fake.Bound());
  auto j = journalAt(fake.Path());
  ASSERT_TRUE(j->Init().ok());

  auto rec = RecordBuilder()
                 .Level(Level::Error)
                 .Msg("disk failed\non sda")
                 .Caller("app/disk.cpp:42")
                 .Fields({orvik::String("user", "alice smith"), orvik::Int("n", 5),
                          orvik::Float64("ratio", 2.5), orvik::String("message", "m"),
                          orvik::String("empty", "")})
                 .Build();
  IOResult r = j->Write("the formatter's bytes\n", *rec);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  // The count is the size of the formatter's text, 22 bytes here, although the entry is built from
  // the record and holds none of that text.
  EXPECT_EQ(r.count, std::string_view("the formatter's bytes\n").size());
  auto e = fake.Receive();
  EXPECT_FALSE(e.passedFile);
  // The message contains a newline and so takes the binary form with length \x12, which is 18: 11
  // bytes, the newline and 6 more. The caller text is split at the colon into CODE_FILE and
  // CODE_LINE, and the user's message field becomes FIELD_MESSAGE so that it cannot pass for the
  // entry's own.
  EXPECT_EQ(e.bytes,
            "MESSAGE\n\x12\0\0\0\0\0\0\0disk failed\non sda\n"
            "PRIORITY=3\nSYSLOG_IDENTIFIER=orvtest\nCODE_FILE=app/disk.cpp\nCODE_LINE=42\n"
            "USER=alice smith\nN=5\nRATIO=2.5\nFIELD_MESSAGE=m\nEMPTY=\n"s);

  // A record with a source location names it in full, function included,
  // whatever its caller text says.
  const std::source_location here = std::source_location::current();
  auto located =
      RecordBuilder().Level(Level::Warn).Msg("hi").Location(here).Caller("app/disk.cpp:42").Build();
  ASSERT_TRUE(j->Write("", *located).err.ok());
  // The caller text app/disk.cpp:42 appears nowhere: file, line and function all come from the
  // location. Warn is sent as syslog priority 4.
  EXPECT_EQ(fake.Receive().bytes, "MESSAGE=hi\nPRIORITY=4\nSYSLOG_IDENTIFIER=orvtest\nCODE_FILE="s +
                                      here.file_name() +
                                      "\nCODE_LINE=" + std::to_string(here.line()) +
                                      "\nCODE_FUNC=" + here.function_name() + "\n");

  // Without a location or a caller there is no CODE_ field; a caller
  // without ':' is all file.
  auto plain = RecordBuilder().Level(Level::Info).Msg("hi").Build();
  ASSERT_TRUE(j->Write("", *plain).err.ok());
  EXPECT_EQ(fake.Receive().bytes, "MESSAGE=hi\nPRIORITY=6\nSYSLOG_IDENTIFIER=orvtest\n");
  auto odd = RecordBuilder().Level(Level::Debug).Msg("hi").Caller("nowhere").Build();
  ASSERT_TRUE(j->Write("", *odd).err.ok());
  EXPECT_EQ(fake.Receive().bytes,
            "MESSAGE=hi\nPRIORITY=7\nSYSLOG_IDENTIFIER=orvtest\nCODE_FILE=nowhere\n");
  EXPECT_TRUE(j->Shutdown().ok());
}

TEST(JournalTarget, IdentifierDefaultsToTheProgramsShortName) {
  FakeJournal fake;
  ASSERT_TRUE(fake.Bound());
  auto j = journalAt(fake.Path(), "");
  ASSERT_TRUE(j->Init().ok());
  auto rec = RecordBuilder().Msg("m").Build();
  ASSERT_TRUE(j->Write("", *rec).err.ok());
  // The newlines on both sides make the search match a complete field, not a longer name that
  // merely contains this one.
  EXPECT_NE(fake.Receive().bytes.find(std::string("\nSYSLOG_IDENTIFIER=") +
                                      program_invocation_short_name + "\n"),
            std::string::npos);
}

TEST(JournalTarget, SendsAtMost990FieldsAndSaysHowManyWereLeftOut) {
  FakeJournal fake;
  ASSERT_TRUE(fake.Bound());
  auto j = journalAt(fake.Path());
  ASSERT_TRUE(j->Init().ok());
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("k" + std::to_string(i));
  // 990 fields fit exactly and must bring no note; 1000 fields exceed the limit by 10 and must say
  // so.
  for (const std::size_t n : {990u, 1000u}) {
    std::vector<Field> fields;
    for (std::size_t i = 0; i < n; ++i) fields.push_back(orvik::Int(keys[i], 1));
    auto rec = RecordBuilder().Msg("m").Fields(fields).Build();
    ASSERT_TRUE(j->Write("", *rec).err.ok());
    const std::string got = fake.Receive().bytes;
    // Numbering starts at 0, so K989 is the 990th field, the last one kept.
    EXPECT_NE(got.find("\nK989=1\n"), std::string::npos) << n;
    EXPECT_EQ(got.find("\nK990=1\n"), std::string::npos) << n;
    const bool noted = got.ends_with("\nK989=1\nORVIK_FIELDS_LEFT_OUT=10\n");
    EXPECT_EQ(noted, n == 1000u) << n;
  }
}

TEST(JournalTarget, EntryTooLargeForADatagramGoesAsASealedFile) {
  FakeJournal fake;
  ASSERT_TRUE(fake.Bound());
  auto j = journalAt(fake.Path());
  ASSERT_TRUE(j->Init().ok());
  // One MiB is more than Receive's 256 KiB buffer, so the full text can reach the test only
  // through the file. The newlines, one every 1000 bytes from byte 0, force the binary form.
  std::string big(1u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  auto rec = RecordBuilder().Msg(big).Build();
  ASSERT_TRUE(j->Write("", *rec).err.ok());
  auto e = fake.Receive();
  EXPECT_TRUE(e.passedFile);
  EXPECT_TRUE(e.passedSealed);
  std::string want;
  detail::AppendJournalField(want, "MESSAGE", big);
  want += "PRIORITY=6\nSYSLOG_IDENTIFIER=orvtest\n";
  // Compared with EXPECT_TRUE so that a failure prints two sizes instead of two texts of a
  // megabyte.
  EXPECT_TRUE(e.bytes == want) << "received " << e.bytes.size() << " bytes, want " << want.size();
}

TEST(JournalTarget, ErrorsNameTheSocketAndTheReason) {
  ScopedTempDir dir("journal-missing");
  const std::string missing = dir.path() + "/socket";
  EXPECT_EQ(journalAt(missing)->Init().Message(),
            "journal: cannot reach " + missing + ": No such file or directory");

  // Before Init and after Shutdown, Write fails without sending.
  auto rec = RecordBuilder().Msg("m").Build();
  EXPECT_EQ(journalAt(missing)->Write("", *rec).err.Message(), "journal target is not initialised");

  FakeJournal fake;
  ASSERT_TRUE(fake.Bound());
  auto j = journalAt(fake.Path());
  ASSERT_TRUE(j->Init().ok());
  fake.Close();  // the socket file stays, nobody receives
  IOResult r = j->Write("", *rec);
  EXPECT_EQ(r.count, 0u);
  // The path still exists but no socket is bound to it, so the error is a refused connection
  // rather than a missing file.
  EXPECT_EQ(r.err.Message(), "journal: cannot send to " + fake.Path() + ": Connection refused");
  EXPECT_TRUE(j->Shutdown().ok());
  EXPECT_EQ(j->Write("", *rec).err.Message(), "journal target is shut down");

  // A field that cannot be rendered fails the record, naming the field.
  FakeJournal other;
  ASSERT_TRUE(other.Bound());
  auto k = journalAt(other.Path());
  ASSERT_TRUE(k->Init().ok());
  Field bad;
  bad.Key = "broken";
  bad.Type = 20;
  auto badRec = RecordBuilder().Msg("m").Fields({bad}).Build();
  EXPECT_EQ(k->Write("", *badRec).err.Message(), "journal: field \"broken\": invalid type 20");
}

TEST(JournalTarget, WriteGivesUpAfterTheSendTimeoutWhenTheJournalDoesNotRead) {
  FakeJournal fake;  // never reads
  ASSERT_TRUE(fake.Bound());
  auto j = journalAt(fake.Path(), "orvtest", std::chrono::milliseconds(50));
  ASSERT_TRUE(j->Init().ok());
  auto rec = RecordBuilder().Msg("m").Build();
  // A default Error counts as success, so the loop starts; it stops at the first failed Write, and
  // the bound of 100000 ends the test if none fails.
  Error err;
  // The receiver's queue holds a bounded number of datagrams; the first
  // send that finds it full waits 50 ms and fails.
  for (int i = 0; i < 100000 && err.ok(); ++i) err = j->Write("", *rec).err;
  EXPECT_EQ(err.Message(), "journal: sending to " + fake.Path() + " timed out after 50ms");
}

#endif

}  // namespace
}  // namespace orvik::targets
