// The file target on its own: options and their JSON form, opening and its
// errors, appending whole records, rotation by size and by day, a failed
// rotation (and one for want of inodes or descriptors), reopening (asked for
// and on SIGHUP), a full disk, and shutdown.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik/targets/File.h"
#include "support/engine_doubles.h"
#include "support/record_builder.h"

namespace orvik::targets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::RecordBuilder;

std::string reason(int err) { return std::strerror(err); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `body` in a child process and returns the text it returned, or what
// became of a child that did not get that far.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe: " + reason(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork: " + reason(errno);
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    // Nothing may unwind out of the child into the test runner's frames.
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    } catch (...) {
      text = "exception";
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += "; the child ended with status " + std::to_string(status);
  }
  return text;
}

// A fresh folder per test, removed afterwards.
class FileTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvik-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    log = dir / "app.log";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<File> open(FileOptions o) {
    if (o.Path.empty()) o.Path = log.string();
    auto t = NewFileTarget(std::make_shared<const FileOptions>(std::move(o)));
    EXPECT_TRUE(t.ok());
    if (!t.ok()) return nullptr;
    Error e = (*t)->Init();
    EXPECT_FALSE(e) << e.Message();
    return *t;
  }

  fs::path dir, log;
  std::unique_ptr<LogRec> rec = RecordBuilder().Time(Now()).Build();
};

TEST(FileOptionsJSON, RoundTripsEveryKey) {
  FileOptions o;
  o.Path = "/var/log/app.log";
  o.Mode = 0600;
  o.MaxBytes = 1 << 20;
  o.MaxFiles = 7;
  o.Daily = true;
  o.Fsync = true;
  o.ReopenOnSighup = true;
  EXPECT_EQ(nlohmann::json::parse(o.ToJSON()),
            nlohmann::json::parse(R"({"path":"/var/log/app.log","mode":"0600",
              "maxBytes":1048576,"maxFiles":7,"daily":true,"fsync":true,
              "reopenOnSighup":true})"));
  auto back = FileOptions::FromJSON(o.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, o);

  auto partial = FileOptions::FromJSON(R"({"path":"a.log","mode":416})");
  ASSERT_TRUE(partial.ok()) << partial.error().Message();
  EXPECT_EQ(partial->Mode, 0640);
  EXPECT_EQ(partial->MaxFiles, 0);
  EXPECT_FALSE(partial->Fsync);
}

TEST(FileOptionsJSON, RejectsBadInput) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"path":1})", "file options: \"path\" must be a string, got number"},
      {R"({"mode":"0649"})", "file options: \"mode\" must be octal digits, got \"0649\""},
      {R"({"mode":true})",
       "file options: \"mode\" must be an octal text or an integer, got boolean"},
      {R"({"maxBytes":1.5})", "file options: \"maxBytes\" must be an integer, got number"},
      {R"({"maxFiles":18446744073709551615})", "file options: \"maxFiles\" is out of range"},
      {R"({"daily":"yes"})", "file options: \"daily\" must be a boolean, got string"},
      {R"({"max_size":5})", "file options: unknown key \"max_size\""},
      {R"("app.log")", "file options: want a JSON object, got string"},
      {R"({"path":)", "file options: not valid JSON"},
      {R"({"path":"/tmp/app.log\u0000.old"})", "file options: path contains a NUL byte"},
      {R"({"path":["/tmp/app.log",0]})", "file options: path contains a NUL byte"},
      {R"({"path":["/tmp/app.log",256]})", "file options: \"path\" must be a string, got array"},
  };
  for (const auto& c : cases) {
    auto r = FileOptions::FromJSON(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(FileOptions, CheckValid) {
  auto with = [](auto change) {
    FileOptions o;
    o.Path = "a.log";
    change(o);
    return o.CheckValid().Message();
  };
  EXPECT_EQ(with([](FileOptions&) {}), "");
  EXPECT_EQ(with([](FileOptions& o) { o.Path.clear(); }), "file options: path is empty");
  EXPECT_EQ(with([](FileOptions& o) { o.Path += std::string("\0.old", 5); }),
            "file options: path contains a NUL byte");
  EXPECT_EQ(with([](FileOptions& o) { o.Mode = 010000; }),
            "file options: mode 4096 is not within 0..07777");
  EXPECT_EQ(with([](FileOptions& o) { o.MaxBytes = -1; }), "file options: maxBytes is negative");
  EXPECT_EQ(with([](FileOptions& o) { o.MaxBytes = 100; }),
            "file options: rotation needs maxFiles within 1..1000, got 0");
  EXPECT_EQ(with([](FileOptions& o) {
              o.Daily = true;
              o.MaxFiles = 1001;
            }),
            "file options: rotation needs maxFiles within 1..1000, got 1001");
  EXPECT_EQ(with([](FileOptions& o) {
              o.MaxBytes = 100;
              o.MaxFiles = 1;
            }),
            "");
}

TEST_F(FileTarget, AddTargetFailsClearlyWhenTheFileCannotBeOpened) {
  auto eng = orvik::testing::MustNew({});
  ASSERT_TRUE(eng);
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "missing" / "app.log", "file target: open " + (dir / "missing" / "app.log").string() +
                                        ": folder " + (dir / "missing").string() +
                                        " does not exist"},
      {dir, "file target: open " + dir.string() + ": Is a directory"},
      {"", "file options: path is empty"},
      // Opening would cut the name at the NUL and create app.log.
      {log.string() + std::string("\0.old", 5), "file options: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    FileOptions o;
    o.Path = c.path.string();
    auto t = NewFileTarget(std::make_shared<const FileOptions>(o));
    ASSERT_TRUE(t.ok());
    Error e = eng->AddTarget(*t, "file", nullptr, nullptr, 10);
    EXPECT_EQ(e.Message(), c.error);
  }
  EXPECT_FALSE(eng->HasTargets());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(NewFileTarget(nullptr).error().Message(), "params cannot be nil");
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST_F(FileTarget, CreatesWithTheModeAndAppendsWholeRecords) {
  const mode_t oldMask = ::umask(022);
  {
    auto t = open({});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Write("one\n", *rec).count, 4u);
    FileOptions o;
    o.Path = (dir / "private.log").string();
    o.Mode = 0600;
    ASSERT_TRUE(open(o));
  }
  ::umask(oldMask);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(dir / "private.log").permissions(), fs::perms(0600));

  // An existing file is appended to and keeps its own mode.
  fs::permissions(log, fs::perms(0644));
  auto t = open({});
  ASSERT_TRUE(t);
  IOResult r = t->Write("two\n", *rec);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(readAll(log), "one\ntwo\n");
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0644));
}

TEST_F(FileTarget, RotatesBySizeKeepingMaxFilesAndNeverSplitsARecord) {
  FileOptions o;
  o.MaxBytes = 10;
  o.MaxFiles = 2;
  auto t = open(o);
  ASSERT_TRUE(t);
  // Each record goes whole into the file where it starts; one larger than
  // the limit gets a file of its own.
  for (const char* r : {"aaaa\n", "bbbb\n", "cccc\n", "a-very-long-record\n", "dddd\n", "eeee\n"}) {
    ASSERT_FALSE(t->Write(r, *rec).err) << r;
  }
  EXPECT_EQ(readAll(log), "dddd\neeee\n");
  EXPECT_EQ(readAll(dir / "app.log.1"), "a-very-long-record\n");
  EXPECT_EQ(readAll(dir / "app.log.2"), "cccc\n");
  EXPECT_FALSE(fs::exists(dir / "app.log.3"));  // "aaaa\nbbbb\n" was the oldest: dropped
}

TEST_F(FileTarget, RotatesOnANewLocalDay) {
  FileOptions o;
  o.Daily = true;
  o.MaxFiles = 3;
  auto t = open(o);
  ASSERT_TRUE(t);
  const auto now = Now();
  auto at = [&](std::chrono::hours later) {
    return RecordBuilder().Time(ZonedTime{now.Instant + later, now.Offset}).Build();
  };
  ASSERT_FALSE(t->Write("today\n", *at(0h)).err);
  ASSERT_FALSE(t->Write("today too\n", *at(0h)).err);
  ASSERT_FALSE(t->Write("tomorrow\n", *at(25h)).err);
  ASSERT_FALSE(t->Write("tomorrow too\n", *at(25h)).err);
  ASSERT_FALSE(t->Write("in three days\n", *at(73h)).err);
  EXPECT_EQ(readAll(dir / "app.log.2"), "today\ntoday too\n");
  EXPECT_EQ(readAll(dir / "app.log.1"), "tomorrow\ntomorrow too\n");
  EXPECT_EQ(readAll(log), "in three days\n");
}

TEST_F(FileTarget, AFailedRotationIsReportedAndWritingGoesOn) {
  orvik::testing::ErrorLog errors;
  auto eng = orvik::testing::MustNew({OnLoggerError(errors.Callback())});
  ASSERT_TRUE(eng);
  auto r = RecordBuilder().Time(Now()).Logger(eng->NewLogger()).Build();
  FileOptions o;
  o.MaxBytes = 8;
  o.MaxFiles = 1;
  auto t = open(o);
  ASSERT_TRUE(t);
  // A folder where the rotated file has to go makes the rename fail.
  fs::create_directory(dir / "app.log.1");
  fs::create_directory(dir / "app.log.1" / "x");
  ASSERT_FALSE(t->Write("first\n", *r).err);
  ASSERT_FALSE(t->Write("second\n", *r).err);
  ASSERT_FALSE(t->Write("third\n", *r).err);  // within a second: not tried again
  ASSERT_EQ(errors.Messages().size(), 1u);
  const std::string msg = errors.Messages()[0];
  EXPECT_NE(msg.find("file target: rotate " + log.string() + ": rename " + log.string() + " to " +
                     log.string() + ".1: "),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("writing goes on into " + log.string()), std::string::npos) << msg;
  EXPECT_EQ(readAll(log), "first\nsecond\nthird\n");

  // Once the way is clear, the next attempt (a second later) rotates.
  fs::remove_all(dir / "app.log.1");
  std::this_thread::sleep_for(1100ms);
  ASSERT_FALSE(t->Write("fourth\n", *r).err);
  EXPECT_EQ(readAll(dir / "app.log.1"), "first\nsecond\nthird\n");
  EXPECT_EQ(readAll(log), "fourth\n");
  EXPECT_EQ(errors.Messages().size(), 1u);
  ASSERT_TRUE(eng->Shutdown().ok());
}

// The chain moves only up to its first missing number, so no kept file is
// dropped while fewer than MaxFiles exist; and a rename that fails part-way
// is undone, so the chain is as it was. The current file in append-only
// mode (root only; skipped elsewhere) cannot be renamed, which fails the
// rotation after the kept files have moved.
TEST_F(FileTarget, RotationMovesTheChainUpToItsFirstGapAndUndoesAFailedRename) {
  FileOptions o;
  o.MaxBytes = 8;
  o.MaxFiles = 3;
  auto t = open(o);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Write("current\n", *rec).err);
  std::ofstream(dir / "app.log.2") << "second\n";
  std::ofstream(dir / "app.log.3") << "third\n";
  ASSERT_FALSE(t->Write("next\n", *rec).err);  // .1 is missing: only app.log moves
  EXPECT_EQ(readAll(dir / "app.log.1"), "current\n");
  EXPECT_EQ(readAll(dir / "app.log.2"), "second\n");
  EXPECT_EQ(readAll(dir / "app.log.3"), "third\n");
  EXPECT_EQ(readAll(log), "next\n");

  const int fd = ::open(log.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool appendOnly = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (appendOnly) {
    flags |= FS_APPEND_FL;
    appendOnly = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (!appendOnly) {
    ::close(fd);
    GTEST_SKIP() << "cannot make a file append-only here: " << std::strerror(errno);
  }
  // The chain is full: .2 replaces .3 (which keeps a second name), .1 goes
  // to .2, then app.log refuses to move. All of it is undone.
  const IOResult r = t->Write("more\n", *rec);
  flags &= ~FS_APPEND_FL;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  ::close(fd);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(readAll(dir / "app.log.1"), "current\n");
  EXPECT_EQ(readAll(dir / "app.log.2"), "second\n");
  EXPECT_EQ(readAll(dir / "app.log.3"), "third\n");
  EXPECT_FALSE(fs::exists(dir / ".app.log.rotating"));
  EXPECT_FALSE(fs::exists(dir / ".app.log.dropping"));
  EXPECT_EQ(readAll(log), "next\nmore\n");
}

TEST_F(FileTarget, ReopenFollowsAMovedFileAndRecoversFromAMissingFolder) {
  auto t = open({});
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Write("before\n", *rec).err);
  fs::rename(log, dir / "moved.log");
  ASSERT_FALSE(t->Write("still old\n", *rec).err);  // no reopen asked yet
  t->Reopen();
  ASSERT_FALSE(t->Write("after\n", *rec).err);
  EXPECT_EQ(readAll(dir / "moved.log"), "before\nstill old\n");
  EXPECT_EQ(readAll(log), "after\n");

  // A reopen that cannot open fails the record, and the next ones try again.
  FileOptions o;
  o.Path = (dir / "sub" / "app.log").string();
  fs::create_directory(dir / "sub");
  auto s = open(o);
  ASSERT_TRUE(s);
  fs::rename(dir / "sub", dir / "sub-moved");
  s->Reopen();
  IOResult r = s->Write("lost\n", *rec);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.err.Message(), "file target: open " + o.Path + ": folder " + (dir / "sub").string() +
                                 " does not exist");
  fs::create_directory(dir / "sub");
  ASSERT_FALSE(s->Write("back\n", *rec).err);
  EXPECT_EQ(readAll(o.Path), "back\n");
}

// In a child: the handler must not pass a SIGHUP on to the default action,
// which would end the process. The handler is installed once per process and
// a child inherits it, so this runs before the test below installs it.
TEST_F(FileTarget, SighupWithoutAPreviousHandlerDoesNotEndTheProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGHUP, SIG_DFL);
    FileOptions o;
    o.Path = log.string();
    o.ReopenOnSighup = true;
    File f(std::make_shared<const FileOptions>(o));
    if (f.Init()) ::_exit(2);
    ::raise(SIGHUP);
    ::_exit(f.Write("x\n", *rec).err ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::atomic<int> previousHandlerCalls{0};
void countingHandler(int) { previousHandlerCalls.fetch_add(1); }

// The only test in this program that installs the SIGHUP handler in the
// test process itself, so that the handler it chains to is the one set here.
TEST_F(FileTarget, ReopensOnSighupAndCallsThePreviousHandler) {
  struct sigaction act {};
  act.sa_handler = &countingHandler;
  sigemptyset(&act.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGHUP, &act, &old), 0);
  FileOptions o;
  o.ReopenOnSighup = true;
  auto t = open(o);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Write("before\n", *rec).err);
  fs::rename(log, dir / "app.log.old");
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(previousHandlerCalls.load(), 1);
  ASSERT_FALSE(t->Write("after\n", *rec).err);
  EXPECT_EQ(readAll(dir / "app.log.old"), "before\n");
  EXPECT_EQ(readAll(log), "after\n");
}

// A file size limit stands in for a full disk. In a child, since the limit
// is process-wide; the child reports through its exit status and the file.
TEST_F(FileTarget, AFullDiskFailsTheRecordWholeAndWritingResumesWithRoom) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    rlimit small = lim;
    small.rlim_cur = 20;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
    FileOptions o;
    o.Path = log.string();
    File f(std::make_shared<const FileOptions>(o));
    if (f.Init()) ::_exit(3);
    if (f.Write("0123456789\n", *rec).err) ::_exit(4);  // 11 bytes
    IOResult full = f.Write("abcdefghij\n", *rec);      // would end at 22: cut at 20
    if (full.count != 0 ||
        full.err.Message() != "file target: write " + o.Path + ": File too large") {
      ::_exit(5);
    }
    if (!f.Write("xyzxyzxyzxyz\n", *rec).err) ::_exit(6);  // still no room
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(7);
    if (f.Write("room again\n", *rec).err) ::_exit(8);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readAll(log), "0123456789\nroom again\n");
}

TEST_F(FileTarget, FlushFsyncsAndShutdownClosesForGood) {
  FileOptions o;
  o.Fsync = true;
  auto t = open(o);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Write("x\n", *rec).err);
  EXPECT_FALSE(t->Flush());
  EXPECT_FALSE(t->Shutdown());
  IOResult r = t->Write("y\n", *rec);
  EXPECT_EQ(r.err.Message(), "file target: " + log.string() + ": shut down");
  EXPECT_FALSE(t->Flush());
  EXPECT_EQ(readAll(log), "x\n");
}

// A rotation that cannot create the new file, because the file system is out
// of inodes or the process out of descriptors, must move no file: the kept
// files stay as they were through every retry, the records go on into the
// current file, and once there is room again rotation resumes with nothing
// lost. Each case runs in a child (a private mount namespace, or a lowered
// descriptor limit); the child checks and sends back what it found wrong.
TEST_F(FileTarget, ARotationThatCannotCreateTheNewFileMovesNoFile) {
  struct Case {
    const char* name;
    // Returns an empty text, "skip: why" or a fault.
    std::string (*setUp)(const fs::path& folder);
    std::string (*exhaust)(const fs::path& folder, std::vector<int>& held);
    std::string (*restore)(const fs::path& folder, std::vector<int>& held);
  };
  const Case cases[] = {
      {"inodes",
       [](const fs::path& folder) -> std::string {
         // The tmpfs's root takes one inode, so app.log and three kept files
         // use the rest and the rotation's new file finds none.
         if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + reason(errno);
         if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
           return "skip: mount --make-rprivate /: " + reason(errno);
         }
         if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m,nr_inodes=5") != 0) {
           return "skip: mount tmpfs: " + reason(errno);
         }
         return {};
       },
       [](const fs::path&, std::vector<int>&) -> std::string { return {}; },
       [](const fs::path& folder, std::vector<int>&) -> std::string {
         if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, "size=4m,nr_inodes=64") != 0) {
           return "remount: " + reason(errno);
         }
         return {};
       }},
      {"descriptors", [](const fs::path&) -> std::string { return {}; },
       [](const fs::path&, std::vector<int>& held) -> std::string {
#if defined(__SANITIZE_ADDRESS__)
         // The undefined-behaviour checks built with the address sanitizer
         // open a pipe to test memory they look at: with no descriptor left
         // they report every virtual call as one on a bad object.
         (void)held;
         return "skip: the sanitizers need descriptors of their own";
#endif
         rlimit lim{};
         ::getrlimit(RLIMIT_NOFILE, &lim);
         rlimit low = lim;
         low.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
         if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit: " + reason(errno);
         for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
         if (errno != EMFILE) return "dup: " + reason(errno);
         return {};
       },
       [](const fs::path&, std::vector<int>& held) -> std::string {
         for (int fd : held) ::close(fd);
         held.clear();
         return {};
       }},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    ASSERT_TRUE(fs::create_directory(folder));
    const fs::path errors = dir / (std::string(c.name) + ".stderr");
    const std::string report = inChild([&]() -> std::string {
      // The rotation's reports go to standard error, as no engine is given.
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) return "redirect stderr: " + reason(errno);
      ::close(err);
      if (std::string e = c.setUp(folder); !e.empty()) return e;
      FileOptions o;
      o.Path = (folder / "app.log").string();
      o.MaxBytes = 100;  // eight records a file
      o.MaxFiles = 5;
      File f(std::make_shared<const FileOptions>(o));
      if (Error e = f.Init()) return "init: " + e.Message();
      int next = 0;
      std::string all;  // every record, in order
      auto write = [&](int n) -> std::string {
        for (int end = next + n; next < end; ++next) {
          char line[24];
          std::snprintf(line, sizeof line, "record-%04d\n", next);
          all += line;
          if (Error e = f.Write(line, *rec).err) return "write " + std::string(line) + e.Message();
        }
        return {};
      };
      // Three rotations: app.log and app.log.1 to .3.
      if (std::string e = write(28); !e.empty()) return e;
      auto chain = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder)) {
          files[entry.path().filename().string()] = readAll(entry.path());
        }
        return files;
      };
      const auto before = chain();
      std::vector<int> held;
      if (std::string e = c.exhaust(folder, held); !e.empty()) return e;
      // The first attempt comes with the first record that does not fit; the
      // retry a second later.
      std::string faults = write(100);
      std::this_thread::sleep_for(1100ms);
      faults += write(100);
      if (std::string e = c.restore(folder, held); !e.empty()) return e;
      auto after = chain();
      const std::string current = after["app.log"];
      after.erase("app.log");
      auto kept = before;
      kept.erase("app.log");
      if (after != kept) faults += "the kept files changed; ";
      if (current != before.at("app.log") + all.substr(28 * 12)) {
        faults += "app.log does not hold every record since the last rotation; ";
      }
      std::this_thread::sleep_for(1100ms);
      faults += write(10);
      std::string joined;
      for (int i = 5; i >= 1; --i) joined += readAll(folder / ("app.log." + std::to_string(i)));
      joined += readAll(folder / "app.log");
      if (joined != all) faults += "after room came back the files do not hold every record; ";
      if (!fs::exists(folder / "app.log.4") || fs::exists(folder / ".app.log.rotating")) {
        faults += "the rotations after room came back are missing; ";
      }
      return faults;
    });
    if (report.rfind("skip: ", 0) == 0) {
      skipped += std::string(c.name) + ": " + report.substr(6) + "; ";
      continue;
    }
    EXPECT_EQ(report, "");
    const std::string reported = readAll(errors);
    std::size_t attempts = 0;
    for (std::size_t at = 0; (at = reported.find("(no file was moved; ", at)) != std::string::npos;
         ++at) {
      ++attempts;
    }
    EXPECT_EQ(attempts, 2u) << reported;
  }
  // Reported once the other cases have run.
  if (!skipped.empty()) GTEST_SKIP() << "not permitted here: " << skipped;
}

// A path that is a FIFO makes a write block for as long as the test wants.
// Shutdown must not wait for it, and the file must still get closed: by the
// write, once it is done.
TEST_F(FileTarget, ShutdownDuringABlockedWriteReturnsAndTheWriteClosesTheFile) {
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto t = open({});
  ASSERT_TRUE(t);
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string big(static_cast<std::size_t>(capacity) * 4, 'x');
  IOResult written;
  std::thread writer([&] { written = t->Write(big, *rec); });
  auto queued = [&] {
    int n = 0;
    return ::ioctl(reader, FIONREAD, &n) == 0 ? n : -1;
  };
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (queued() < capacity && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(queued(), capacity) << "the write never filled the pipe";
  EXPECT_FALSE(t->Shutdown());  // returns with the write still blocked

  std::size_t got = 0;
  char buf[65536];
  for (;;) {
    pollfd p{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the file was never closed";
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n == 0) break;  // the writing end was closed
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  writer.join();
  ::close(reader);
  EXPECT_EQ(got, big.size());
  EXPECT_FALSE(written.err);
  EXPECT_EQ(t->Write("later\n", *rec).err.Message(),
            "file target: " + log.string() + ": shut down");
}

}  // namespace
}  // namespace orvik::targets
