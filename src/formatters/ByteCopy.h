// Small-copy helpers for the formatters, which append many short pieces
// (keys, numbers, level names) per record: a library memcpy call costs more
// than the copy itself at those sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvik::detail {

// Copies `s` to `d` (which has room for it) and returns the end of the copy.
inline char* copyBytes(char* d, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8 && n <= 16) {
    // Two overlapping eight-byte moves.
    char a[8], b[8];
    std::memcpy(a, p, 8);
    std::memcpy(b, p + n - 8, 8);
    std::memcpy(d, a, 8);
    std::memcpy(d + n - 8, b, 8);
  } else if (n >= 4 && n < 8) {
    char a[4], b[4];
    std::memcpy(a, p, 4);
    std::memcpy(b, p + n - 4, 4);
    std::memcpy(d, a, 4);
    std::memcpy(d + n - 4, b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) d[i] = p[i];
  } else {
    std::memcpy(d, p, n);
  }
  return d + n;
}

// Whether `a` and `b` hold the same bytes. Keys are short: up to 16 bytes
// they are compared with at most four overlapping loads, no library call.
inline bool sameBytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, p, 8);
    std::memcpy(&a1, p + n - 8, 8);
    std::memcpy(&b0, q, 8);
    std::memcpy(&b1, q + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, p, 4);
    std::memcpy(&a1, p + n - 4, 4);
    std::memcpy(&b0, q, 4);
    std::memcpy(&b1, q + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  return std::memcmp(p, q, n) == 0;
}

// Appends the pieces to `out` with one resize.
template <typename... Parts>
void appendPieces(std::string& out, const Parts&... parts) {
  const std::size_t at = out.size();
  out.resize(at + (std::string_view(parts).size() + ...));
  char* w = out.data() + at;
  ((w = copyBytes(w, std::string_view(parts))), ...);
}

}  // namespace orvik::detail
