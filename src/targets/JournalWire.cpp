/*
 * Encodes journal entries and carries them to the journal's Unix socket. A caller appends keys and
 * values to one string, then gives the finished string to a socket object made by Open. That
 * object tries a single datagram first and, if the entry is too large, writes it to a memory file
 * and passes the descriptor instead. Without ORVIK_WITH_JOURNAL the encoding functions remain,
 * while Open and Send return a fixed error, so callers need no conditional code.
 */
#include "targets/JournalWire.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "targets/Duration.h"
#include "targets/SyslogFormat.h"

namespace orvik::targets::detail {

namespace {

constexpr std::size_t maxKeyLen = 64;
constexpr std::string_view keyPrefix = "FIELD_";
// A record field that maps to one of these names would add a second value beside the target's own,
// so it gets the prefix: "message" becomes FIELD_MESSAGE.
constexpr std::array<std::string_view, 6> ownKeys = {"MESSAGE",   "PRIORITY",  "SYSLOG_IDENTIFIER",
                                                     "CODE_FILE", "CODE_LINE", "CODE_FUNC"};

// Works on single bytes with plain ASCII ranges, so the locale has no influence and a two-byte
// UTF-8 letter within a key becomes two underscores.
char keyChar(char c) noexcept {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
  return '_';
}

}  // namespace

// Builds the key at the end of `out` and leaves what was there before untouched. "_user-id" gives
// USER_ID, "2fa" gives FIELD_2FA and "--" gives FIELD. Different keys may give the same result, as
// "user-id" and "user.id" do.
void AppendJournalKey(std::string& out, std::string_view key) {
  const std::size_t start = out.size();
  for (const char c : key) {
    const char k = keyChar(c);
    // The journal keeps names with a leading underscore for fields it adds itself. The size equals
    // start until the first character is kept, so a whole run of underscores is dropped.
    if (k == '_' && out.size() == start) continue;  // no leading underscore
    out += k;
  }
  // This view points into `out` and may dangle once `out` grows, so each branch below reads it
  // before changing the string and nothing uses it afterwards.
  const std::string_view mapped = std::string_view(out).substr(start);
  if (mapped.empty()) {
    out += keyPrefix.substr(0, keyPrefix.size() - 1);
  } else if ((mapped[0] >= '0' && mapped[0] <= '9') ||
             std::find(ownKeys.begin(), ownKeys.end(), mapped) != ownKeys.end()) {
    out.insert(start, keyPrefix);
  }
  // The cut comes last so that the prefix counts too: a key of 64 digits grows to 70 bytes and
  // loses its last six.
  if (out.size() - start > maxKeyLen) out.resize(start + maxKeyLen);
}

// In the text form a newline ends the value, so a value that contains one needs the form with an
// explicit length. The key is written as given; it must already be a valid journal key.
void AppendJournalField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  out += '\n';
  std::uint64_t n = value.size();
  // Shifting gives the same byte order on every machine: a length of 300 is written as 2c 01 and
  // six zero bytes.
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(n & 0xff);
    n >>= 8;
  }
  out += value;
  out += '\n';
}

#if defined(ORVIK_WITH_JOURNAL)

namespace {

int openDatagram() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

}  // namespace

// Takes over `fd`, which the destructor closes.
JournalSocket::JournalSocket(int fd, const sockaddr_un& addr, std::string path,
                             std::chrono::nanoseconds timeout) noexcept
    : fd_(fd), addr_(addr), path_(std::move(path)), timeout_(timeout) {}

JournalSocket::~JournalSocket() { ::close(fd_); }

Error JournalSocket::failure(int err) const {
  // SO_SNDTIMEO ran out while the journal's queue stayed full.
  if (err == EAGAIN || err == EWOULDBLOCK) {
    return Error::New("journal: sending to " + path_ + " timed out after " +
                      DurationText(timeout_));
  }
  return Error::New("journal: cannot send to " + path_ + ": " + ErrnoText(err));
}

Result<std::shared_ptr<JournalSocket>> JournalSocket::Open(const std::string& path,
                                                           std::chrono::nanoseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy below adds no NUL, so at least one byte must stay unused
  // to end the path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error::New("journal: socket path \"" + path + "\" does not fit a socket address");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  // The probe: a connected datagram socket fails at once when the path is
  // missing or nobody receives on it. The sending socket stays unconnected.
  const int probe = openDatagram();
  if (probe < 0) return Error::New("journal: socket: " + ErrnoText(errno));
  int rc;
  do {
    rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Saved first, because close may overwrite errno.
  const int connectErr = errno;
  ::close(probe);
  if (rc != 0) {
    return Error::New("journal: cannot reach " + path + ": " + ErrnoText(connectErr));
  }

  const int fd = openDatagram();
  if (fd < 0) return Error::New("journal: socket: " + ErrnoText(errno));
  if (timeout.count() > 0) {
    timeval tv{};
    // Rounded up to whole microseconds: a zero timeval would mean no limit.
    const auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
    // For example, 1,500,000,001 ns is rounded up to 1,500,001 microseconds, which gives 1 s and
    // 500,001 microseconds.
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      const int err = errno;
      ::close(fd);
      return Error::New("journal: setting the send timeout: " + ErrnoText(err));
    }
  }
  // make_shared cannot call the private constructor, hence the plain new.
  return std::shared_ptr<JournalSocket>(new JournalSocket(fd, addr, path, timeout));
}

Error JournalSocket::Send(std::string_view entry) {
  // iovec has no const form; sendmsg only reads the bytes, so the cast changes nothing.
  iovec iov{const_cast<char*>(entry.data()), entry.size()};
  msghdr mh{};
  mh.msg_name = &addr_;
  mh.msg_namelen = sizeof addr_;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A datagram goes out whole or not at all, so there is no remainder to send.
  if (n >= 0) return {};
  const int err = errno;
  // Too large for one datagram (or for the socket's buffer): pass it as a file.
  if (err == EMSGSIZE || err == ENOBUFS) return sendAsFile(entry);
  return failure(err);
}

// The message sent here has no payload, only the descriptor in its control data; the receiver
// reads the entry from the file.
Error JournalSocket::sendAsFile(std::string_view entry) {
  const int mfd = ::memfd_create("orvik-journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return Error::New("journal: memfd_create: " + ErrnoText(errno));
  // Closes our descriptor on every return. After a successful send the queued message holds its
  // own reference to the file, so the receiver is not affected.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{mfd};
  std::size_t done = 0;
  // A write may take only part of the entry. All of it must be in before the seals are set, since
  // F_SEAL_WRITE makes further writes fail.
  while (done < entry.size()) {
    const ssize_t w = ::write(mfd, entry.data() + done, entry.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::New("journal: writing the entry to a memory file: " + ErrnoText(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  // The journal takes a passed file only when it can no longer change.
  if (::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Error::New("journal: sealing the memory file: " + ErrnoText(errno));
  }

  // Aligned because the buffer is accessed as a cmsghdr, and sized with CMSG_SPACE, which includes
  // the padding after the data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_name = &addr_;
  mh.msg_namelen = sizeof addr_;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding: on 64-bit Linux it is 20 here, while the buffer has
  // 24 bytes.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &mfd, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {};
  return failure(errno);
}

#else

namespace {

Error notBuilt() {
  return Error::New(
      "journal: this library was built without journal support (ORVIK_WITH_JOURNAL=OFF)");
}

}  // namespace

JournalSocket::JournalSocket(int fd, const sockaddr_un& addr, std::string path,
                             std::chrono::nanoseconds timeout) noexcept
    : fd_(fd), addr_(addr), path_(std::move(path)), timeout_(timeout) {}

// Open never makes an object in this build, so there is no descriptor to close.
JournalSocket::~JournalSocket() = default;

// Journal::Init passes this error on, so a target in such a build fails at Init and not at its
// first record.
Result<std::shared_ptr<JournalSocket>> JournalSocket::Open(const std::string&,
                                                           std::chrono::nanoseconds) {
  return notBuilt();
}

Error JournalSocket::Send(std::string_view) { return notBuilt(); }

Error JournalSocket::sendAsFile(std::string_view) { return notBuilt(); }

Error JournalSocket::failure(int) const { return notBuilt(); }

#endif

}  // namespace orvik::targets::detail
