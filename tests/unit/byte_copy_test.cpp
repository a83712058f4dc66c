#include "orvik/detail/ByteCopy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvik::detail {
namespace {

// Every length across each of the helpers' branches (the overlapping
// moves meet at 4, 8, 16 and 32 bytes). Source and destination are heap
// blocks of exactly n bytes, so a read or write past either end shows
// under the address sanitizer.
TEST(ByteCopy, EveryShortLengthIsCopiedAndComparedExactly) {
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string pattern(n, '\0');
    for (std::size_t i = 0; i < n; ++i) pattern[i] = static_cast<char>('a' + i % 26);
    auto src = std::make_unique<char[]>(n);
    pattern.copy(src.get(), n);
    const std::string_view from(src.get(), n);

    auto a = std::make_unique<char[]>(n);
    copyShort(a.get(), src.get(), n);
    EXPECT_EQ(std::string_view(a.get(), n), pattern);

    auto b = std::make_unique<char[]>(n);
    EXPECT_EQ(copyBytes(b.get(), from), b.get() + n);
    EXPECT_EQ(std::string_view(b.get(), n), pattern);

    EXPECT_TRUE(sameBytes(from, pattern));
    // A difference in any one byte, first, middle or last, is seen.
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      if (n == 0) break;
      std::string other = pattern;
      other[at] = '#';
      EXPECT_FALSE(sameBytes(from, other)) << "differs at " << at;
    }
    EXPECT_FALSE(sameBytes(from, pattern + "x"));
  }
}

}  // namespace
}  // namespace orvik::detail
