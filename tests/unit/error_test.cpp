/*
 * Checks how single errors and collections of them report themselves. An ErrorAggregate gathers
 * errors through Add, and ToError turns the collection into one Error whose message nests and
 * indents its parts. An empty Error stands for success, so an aggregate that received nothing else
 * converts to success too.
 */
#include <gtest/gtest.h>

#include "orvik/Error.h"

namespace orvik {
namespace {

TEST(ErrorAggregate, EmptyIsSuccessAndEmptyErrorsAreIgnored) {
  ErrorAggregate agg;
  agg.Add(Error());
  EXPECT_TRUE(agg.Empty());
  EXPECT_TRUE(agg.ToError().ok());
}

TEST(ErrorAggregate, MessageListsErrorsInOrderWithNestedIndentAndTotal) {
  ErrorAggregate inner;
  inner.Add(Error::New("inner one"));
  inner.Add(Error::New("inner two"));
  ErrorAggregate outer;
  outer.Add(Error::Timeout("orvik queue shutdown timeout"));
  outer.Add(inner.ToError());
  outer.Add(Error::New("last\nsecond line"));
  const Error e = outer.ToError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.kind(), Error::Kind::Aggregate);
  // The nested aggregate is one entry here, giving 3, while the totals in the message count single
  // errors: 1 + 2 + 1 = 4.
  EXPECT_EQ(e.Errors().size(), 3u);
  EXPECT_EQ(e.Message(),
            "4 errors occurred:\n"
            "  orvik queue shutdown timeout\n"
            "  2 errors occurred:\n"
            "    inner one\n"
            "    inner two\n"
            "  2 errors total.\n"
            "  last\n"
            "  second line\n"
            "4 errors total.\n");
}

TEST(Error, KindsAndMessages) {
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error().Message(), "");
  const Error t = Error::Timeout("orvik queue flush timeout");
  EXPECT_TRUE(t.IsTimeout());
  EXPECT_EQ(t.Message(), "orvik queue flush timeout");
  EXPECT_FALSE(Error::New("x").IsTimeout());
  EXPECT_TRUE(Error::New("x").Errors().empty());
}

}  // namespace
}  // namespace orvik
