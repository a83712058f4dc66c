/*
 * Gives a log record as text: the default formatter's output without white space at either end, or
 * a fixed text for a flush marker or a failed format. The formatter writes to a buffer borrowed
 * from the record's engine, or to a local one when there is none.
 */
#include <memory>

#include "orvik/DefaultFormatter.h"
#include "orvik/LogRec.h"
#include "orvik/Orvik.h"

namespace orvik {

namespace {

// Length of the UTF-8 white-space character at the start of `s`, 0 if none.
std::size_t spaceAtStart(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // The bytes E3 80 80 give 0x3000; the lead and continuation bits are checked only below.
    const unsigned cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if ((c & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// Length of the UTF-8 white-space character at the end of `s`, 0 if none.
std::size_t spaceAtEnd(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    // The character must fill the whole tail: " a" starts with a space of length 1, not 2, and so
    // does not count.
    if (spaceAtStart(tail) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  for (std::size_t n = spaceAtStart(s); n != 0; n = spaceAtStart(s)) s.remove_prefix(n);
  for (std::size_t n = spaceAtEnd(s); n != 0; n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string LogRec::String() const {
  if (IsFlushMarker()) return "[flusher]";
  Orvik* engine = logger_.Engine();
  std::unique_ptr<Buffer> buf = engine != nullptr ? engine->BorrowBuffer() : nullptr;
  Buffer local;
  Buffer& b = buf ? *buf : local;
  std::string text;
  if (DefaultFormatter().Format(*this, level_, b)) {
    text = "<nil>";
  } else {
    // Copies the text, which must happen before the buffer is released.
    text = trimSpace(b.Unread());
  }
  if (buf) engine->ReleaseBuffer(std::move(buf));
  return text;
}

}  // namespace orvik
