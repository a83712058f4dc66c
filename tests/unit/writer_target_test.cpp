#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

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

// Standard output is redirected to a pipe for the test; the bytes must be in
// the pipe as soon as Write returns, with no stdio buffer in between.
class StdoutRedirect {
 public:
  StdoutRedirect() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    ::dup2(saved_, STDOUT_FILENO);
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
