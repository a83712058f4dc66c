#include <gtest/gtest.h>

#include "orvik/Filter.h"

namespace orvik {
namespace {

struct FilterCase {
  const char* what;
  Level asked;
  Level want;
  bool enabled;
};

TEST(StdFilter, ThresholdAndStandardReplacement) {
  const StdFilter warn(Level::Warn, Level{});
  const FilterCase cases[] = {
      {"more severe", Level::Error, Level::Error, true},
      {"most severe", Level::Panic, Level::Panic, true},
      {"at threshold", Level::Warn, Level::Warn, true},
      {"less severe", Level::Info, Level{}, false},
      {"own level with a standard ID becomes the standard one", Level{3, "mine", true, 99},
       Level::Warn, true},
      {"custom ID above threshold", Level{77, "Summary"}, Level{}, false},
  };
  for (const FilterCase& c : cases) {
    auto [lvl, ok] = warn.GetEnabledLevel(c.asked);
    EXPECT_EQ(ok, c.enabled) << c.what;
    EXPECT_EQ(lvl, c.want) << c.what;
  }
  const StdFilter wide(Level{100, ""}, Level{});
  auto [lvl, ok] = wide.GetEnabledLevel(Level{77, "Summary"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(lvl, (Level{77, "Summary"}));
}

TEST(CustomFilter, EnablesExactlyTheAddedLevels) {
  CustomFilter none;
  EXPECT_FALSE(none.GetEnabledLevel(Level::Info).second);

  CustomFilter f;
  f.Add(Level{77, "Summary"});
  f.Add({Level{5, "", false, 0}});
  auto [summary, ok1] = f.GetEnabledLevel(Level{77, "other name", true, 31});
  EXPECT_TRUE(ok1);
  EXPECT_EQ(summary, (Level{77, "Summary"}));  // stored ID, flags and colour are used
  auto [debug, ok2] = f.GetEnabledLevel(Level::Debug);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(debug, (Level{5, "debug", false, 0}));  // empty name taken from the asked level
  auto [info, ok3] = f.GetEnabledLevel(Level::Info);
  EXPECT_FALSE(ok3);
  EXPECT_EQ(info, Level{});

  // Adding ID 77 again replaces the stored level, and within one list the later entry wins.
  f.Add({Level{77, "first"}, Level{77, "second"}});
  EXPECT_EQ(f.GetEnabledLevel(Level{77, ""}).first.Name, "second");
}

TEST(Level, StringIsTheName) { EXPECT_EQ(Level::Error.String(), "error"); }

}  // namespace
}  // namespace orvik
