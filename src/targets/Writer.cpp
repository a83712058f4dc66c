/*
 * Delivers log bytes to a file descriptor or to nowhere. A Writer hands each message to the
 * ByteSink it was given and returns that sink's result unchanged. The standard sinks are built on
 * first use and shared by the whole process.
 */
#include "orvik/targets/Writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvik::targets {

IOResult Writer::Write(std::string_view bytes, const LogRec& /*rec*/) {
  if (out_ == nullptr) return {0, Error::New("writer target has no sink")};
  return out_->Write(bytes);
}

std::shared_ptr<Writer> NewWriterTarget(std::shared_ptr<ByteSink> out) {
  return std::make_shared<Writer>(std::move(out));
}

namespace {

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}

  IOResult Write(std::string_view bytes) override {
    std::size_t done = 0;
    // write may take fewer bytes than offered: if 60 of 100 are accepted, the next round offers
    // the other 40. On failure `done` still tells the caller how much went out.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, Error::New(std::string("write: ") + std::strerror(errno))};
      }
      // Without this a write that keeps returning 0 would loop forever.
      if (n == 0) return {done, Error::New("write: no progress")};
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
};

class Discard final : public ByteSink {
 public:
  IOResult Write(std::string_view bytes) override { return {bytes.size(), {}}; }
};

}  // namespace

std::shared_ptr<ByteSink> StdoutSink() {
  static const std::shared_ptr<ByteSink> sink = std::make_shared<FdSink>(STDOUT_FILENO);
  return sink;
}

std::shared_ptr<ByteSink> StderrSink() {
  static const std::shared_ptr<ByteSink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

bool StdoutIsTerminal() {
  // Asked once and remembered, so a later redirection of the descriptor is not noticed.
  static const bool tty = ::isatty(STDOUT_FILENO) == 1;
  return tty;
}

bool StderrIsTerminal() {
  static const bool tty = ::isatty(STDERR_FILENO) == 1;
  return tty;
}

std::shared_ptr<ByteSink> DiscardSink() {
  static const std::shared_ptr<ByteSink> sink = std::make_shared<Discard>();
  return sink;
}

}  // namespace orvik::targets
