// Small-copy helpers for the formatters and the intake, which copy many
// short pieces (keys, numbers, level names) per record: a library memcpy
// call costs more than the copy itself at those sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvik::detail {

// Copies the first and the last W bytes of n (W <= n <= 2W): two loads and
// two stores that overlap in the middle, for any n in that range.
template <std::size_t W>
inline void copyEnds(char* d, const char* s, std::size_t n) noexcept {
  char a[W];
  char b[W];
  std::memcpy(a, s, W);
  std::memcpy(b, s + n - W, W);
  std::memcpy(d, a, W);
  std::memcpy(d + n - W, b, W);
}

// Whether the first and the last W bytes of n (W <= n <= 2W) match.
template <typename Word>
inline bool sameEnds(const char* p, const char* q, std::size_t n) noexcept {
  constexpr std::size_t w = sizeof(Word);
  Word a0;
  Word a1;
  Word b0;
  Word b1;
  std::memcpy(&a0, p, w);
  std::memcpy(&a1, p + n - w, w);
  std::memcpy(&b0, q, w);
  std::memcpy(&b1, q + n - w, w);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Copies n <= 16 bytes from `s` to `d` without a call. Shortest first:
// keys and level names are mostly under eight bytes. Never reads or writes
// past either end.
inline void copyUpTo16(char* d, const char* s, std::size_t n) noexcept {
  if (n < 8) {
    if (n >= 4) {
      copyEnds<4>(d, s, n);
    } else if (n > 0) {
      d[0] = s[0];
      d[n / 2] = s[n / 2];
      d[n - 1] = s[n - 1];
    }
  } else {
    copyEnds<8>(d, s, n);
  }
}

// Copies n bytes from `s` to `d`, without a call up to 32 bytes (a record's
// level name, message, keys and texts are mostly a few bytes to a few dozen).
inline void copyShort(char* d, const char* s, std::size_t n) noexcept {
  if (n <= 16) {
    copyUpTo16(d, s, n);
  } else if (n <= 32) {
    copyEnds<16>(d, s, n);
  } else {
    std::memcpy(d, s, n);
  }
}

// Copies `s` to `d` (which has room for it) and returns the end of the copy.
inline char* copyBytes(char* d, std::string_view s) {
  if (s.size() <= 16) {
    copyUpTo16(d, s.data(), s.size());
  } else {
    std::memcpy(d, s.data(), s.size());
  }
  return d + s.size();
}

// Whether `a` and `b` hold the same bytes. Keys are short: up to 16 bytes
// they are compared with at most four overlapping loads, no library call.
inline bool sameBytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8 && n <= 16) return sameEnds<std::uint64_t>(p, q, n);
  if (n >= 4 && n < 8) return sameEnds<std::uint32_t>(p, q, n);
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
