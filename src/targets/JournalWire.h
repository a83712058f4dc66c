// The journal's native protocol: how an entry's fields are laid out, how
// field keys become journal keys, and the socket that sends entries.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "orvik/Error.h"

namespace orvik::targets::detail {

// Appends the journal key for the field key `key`: letters upper-cased,
// other bytes outside A-Z and 0-9 as '_', leading underscores dropped, at
// most 64 bytes; "FIELD_" in front when the rest would start with a digit
// or name a field the target sets itself, and "FIELD" when nothing is left.
void AppendJournalKey(std::string& out, std::string_view key);

// Appends one field: "KEY=value\n", or, when the value holds a newline,
// "KEY\n", the value's length as 64-bit little-endian, the value and "\n".
void AppendJournalField(std::string& out, std::string_view key, std::string_view value);

// An unconnected datagram socket that sends entries to the journal's
// socket by path (so that a restarted journal is reached at once). Send is
// called by one thread at a time; the object closes its descriptor when
// the last reference goes.
class JournalSocket {
 public:
  // Opens the socket and checks that `path` accepts datagrams: "journal:
  // cannot reach PATH: REASON" otherwise. A timeout of 0 never times out.
  static Result<std::shared_ptr<JournalSocket>> Open(const std::string& path,
                                                     std::chrono::nanoseconds timeout);
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  // One datagram, or a sealed memory file passed over the socket when the
  // entry does not fit into one.
  Error Send(std::string_view entry);

 private:
  JournalSocket(int fd, const sockaddr_un& addr, std::string path,
                std::chrono::nanoseconds timeout) noexcept;
  Error sendAsFile(std::string_view entry);
  Error failure(int err) const;

  int fd_;
  sockaddr_un addr_;
  std::string path_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace orvik::targets::detail
