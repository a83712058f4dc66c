// A logging file that does not include nlohmann/json.hpp: the headers it needs
// stay free of it, and values still get their JSON forms, a to_json declared
// with only nlohmann's forward declarations included.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "orvik/Orvik.h"
#include "orvik/formatters/JSON.h"
#include "orvik/formatters/Layout.h"
#include "orvik/targets/Backtrace.h"
#include "orvik/targets/Writer.h"
#include "orvik/testing/Capture.h"
#include "support/record_builder.h"
#include "unit/light_headers_json.h"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "a header a logging file needs includes nlohmann/json.hpp"
#endif

namespace orvik {
namespace {

static_assert(std::is_trivially_destructible_v<AnyValue> && std::is_trivially_copyable_v<AnyValue>);

struct Streams {
  int v;
  friend std::ostream& operator<<(std::ostream& os, const Streams& s) { return os << "#" << s.v; }
};

TEST(LightHeaders, JSONFormsWithoutTheFullJSONHeader) {
  const lighttest::Celsius warm{21.5};
  const lighttest::Kelvin cold{3.5};
  const std::map<std::string, std::vector<int>> counts{{"a", {1, 2}}};
  const Streams s{3};
  auto rec = testing::RecordBuilder()
                 .Fields({Any("t", warm), Any("c", counts), Any("s", s), Any("k", cold)})
                 .Build();
  formatters::JSON f;
  f.DisableTimestamp = f.DisableLevel = f.DisableMsg = true;
  Buffer b;
  ASSERT_FALSE(f.Format(*rec, Level::Info, b));
  EXPECT_EQ(b.Unread(), R"({"t":{"celsius":21.5},"c":{"a":[1,2]},"s":"#3","k":{"kelvin":3.5}})"
                        "\n");
  // The text form of a value with only a JSON form is its JSON text.
  Buffer t;
  ASSERT_FALSE(rec->Fields()[0].ValueString(t, nullptr));
  EXPECT_EQ(t.Unread(), R"({"celsius":21.5})");
}

}  // namespace
}  // namespace orvik
