#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/targets/Writer.h"

namespace orvik::targets {
namespace {

// Records every call; answers with a preset count and error.
class RecordingSink final : public ByteSink {
 public:
  IOResult Write(std::string_view bytes) override {
    calls.emplace_back(bytes);
    return {answerCount ? *answerCount : bytes.size(), answerErr};
  }
  std::vector<std::string> calls;
  std::optional<std::size_t> answerCount;
  Error answerErr;
};

TEST(WriterTarget, HandsEachRecordToTheSinkInOneUnchangedWrite) {
  auto sink = std::make_shared<RecordingSink>();
  auto w = NewWriterTarget(sink);
  LogRec rec;
  ASSERT_TRUE(w->Init().ok());
  const std::string records[] = {"{\"msg\":\"a\"}\n", "no newline", std::string("nul\0byte", 8),
                                 ""};
  for (const auto& r : records) {
    IOResult res = w->Write(r, rec);
    EXPECT_TRUE(res.err.ok());
    EXPECT_EQ(res.count, r.size());
  }
  EXPECT_EQ(sink->calls, std::vector<std::string>(std::begin(records), std::end(records)));

  // The sink's short count and error come back unchanged.
  sink->answerCount = 3;
  sink->answerErr = Error::New("disk full");
  IOResult res = w->Write("abcdef", rec);
  EXPECT_EQ(res.count, 3u);
  EXPECT_EQ(res.err, sink->answerErr);

  // Shutdown closes nothing: later writes still reach the sink.
  ASSERT_TRUE(w->Shutdown().ok());
  sink->answerCount.reset();
  sink->answerErr = Error();
  EXPECT_TRUE(w->Write("after", rec).err.ok());
  EXPECT_EQ(sink->calls.back(), "after");
}

TEST(WriterTarget, DiscardSinkReportsEveryWriteComplete) {
  auto w = NewWriterTarget(DiscardSink());
  LogRec rec;
  for (std::size_t n : {0u, 1u, 1u << 20}) {
    IOResult res = w->Write(std::string(n, 'x'), rec);
    EXPECT_TRUE(res.err.ok());
    EXPECT_EQ(res.count, n);
  }
}

// Standard output (or `fd`) is redirected to a pipe for the test; the bytes
// must be in the pipe as soon as Write returns, with no stdio buffer in
// between.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd = STDOUT_FILENO) : fd_(fd) {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(fd_);
    ::dup2(fds_[1], fd_);
  }
  ~StdoutRedirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Whatever is in the pipe now, without waiting.
  std::string Drain() {
    std::string out;
    char buf[65536];
    pollfd p{fds_[0], POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int ReadEnd() const { return fds_[0]; }

 private:
  int fd_;
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(WriterTarget, StdoutSinkWritesStraightToDescriptorOne) {
  StdoutRedirect out;
  auto w = NewWriterTarget(StdoutSink());
  LogRec rec;
  IOResult res = w->Write("line one\n", rec);
  EXPECT_TRUE(res.err.ok());
  EXPECT_EQ(res.count, 9u);
  EXPECT_EQ(out.Drain(), "line one\n");
}

TEST(WriterTarget, StderrSinkWritesStraightToDescriptorTwo) {
  StdoutRedirect err(STDERR_FILENO);
  IOResult res = NewWriterTarget(StderrSink())->Write("to stderr\n", LogRec());
  EXPECT_TRUE(res.err.ok());
  EXPECT_EQ(res.count, 10u);
  EXPECT_EQ(err.Drain(), "to stderr\n");
}

// In a child, whose standard error is first a terminal (a pseudo-terminal)
// and then a pipe: the first answer stays.
TEST(WriterTarget, StderrIsTerminalIsDecidedOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(2);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0 || ::dup2(slave, STDERR_FILENO) < 0) ::_exit(3);
    if (!StderrIsTerminal()) ::_exit(4);
    int p[2];
    if (::pipe(p) != 0 || ::dup2(p[1], STDERR_FILENO) < 0) ::_exit(5);
    ::_exit(StderrIsTerminal() ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WriterTarget, StdoutSinkReportsHowFarAFailedWriteGot) {
  StdoutRedirect out;
  // A full non-blocking pipe makes ::write fail with EAGAIN part-way.
  ASSERT_EQ(::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK), 0);
  const std::string big(1 << 20, 'y');
  IOResult res = StdoutSink()->Write(big);
  EXPECT_FALSE(res.err.ok());
  EXPECT_GT(res.count, 0u);
  EXPECT_LT(res.count, big.size());
  EXPECT_EQ(out.Drain().size(), res.count);
}

}  // namespace
}  // namespace orvik::targets
