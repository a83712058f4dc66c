// Which handles the engine and its hosts ask a collector for, in which order,
// and what a refused request does.
#include <gtest/gtest.h>

#include "metrics_doubles.h"
#include "orvik/Orvik.h"

namespace orvik::metricstest {
namespace {

using Strings = std::vector<std::string>;

// Returns null after a recorded failure, so callers assert the result before using it.
std::unique_ptr<Orvik> newEngine(std::vector<Option> opts = {}) {
  opts.push_back(OnLoggerError([](const Error&) {}));
  auto e = NewFromOptions(opts);
  EXPECT_TRUE(e.ok()) << e.error().Message();
  return e.ok() ? std::move(e.value()) : nullptr;
}

Error add(Orvik& o, std::shared_ptr<Target> t, const std::string& name) {
  return o.AddTarget(std::move(t), name, std::make_shared<StdFilter>(Level::Info, Level{}),
                     std::make_shared<MsgFormatter>(), 10);
}

// The five requests one host makes, in the order it makes them. The engine itself makes only the
// first three kinds, under the name `_orvik`.
Strings hostRequests(const std::string& name) {
  return {"queue " + name, "logged " + name, "errors " + name, "dropped " + name,
          "blocked " + name};
}

TEST(MetricsHandleRequests, EngineThenEachTargetInOrder) {
  // Both ways of attaching a collector have to lead to the same requests.
  for (bool asOption : {false, true}) {
    SCOPED_TRACE(asOption ? "WithMetricsCollector" : "SetMetricsCollector");
    auto c = std::make_shared<RecCollector>();
    auto o = asOption ? newEngine({WithMetricsCollector(c, 250)}) : newEngine();
    ASSERT_TRUE(o);
    if (!asOption) {
      ASSERT_FALSE(o->SetMetricsCollector(c, 250));
    }
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_FALSE(add(*o, std::make_shared<SteeredTarget>(), name));
    }
    // Three engine requests plus five for each of three hosts, 18 in all. Comparing the whole list
    // also catches a repeated, additional or reordered request.
    Strings want = {"queue _orvik", "logged _orvik", "errors _orvik"};
    for (const char* name : {"a", "b", "c"}) {
      Strings h = hostRequests(name);
      want.insert(want.end(), h.begin(), h.end());
    }
    EXPECT_EQ(c->Requests(), want);
    EXPECT_FALSE(o->Shutdown());
  }
}

// Hosts keep the record that was current when they were added.
TEST(MetricsHandleRequests, HostsTakeTheRecordCurrentWhenAdded) {
  auto o = newEngine();
  ASSERT_TRUE(o);
  // Added while no collector is attached. Attaching one later does not make this host ask for
  // handles, so "early" shows up in neither expected list.
  ASSERT_FALSE(add(*o, std::make_shared<SteeredTarget>(), "early"));
  auto first = std::make_shared<RecCollector>();
  auto second = std::make_shared<RecCollector>();
  ASSERT_FALSE(o->SetMetricsCollector(first, 250));
  ASSERT_FALSE(add(*o, std::make_shared<SteeredTarget>(), "mid"));
  // A null collector detaches the current one and is not an error; "off" is then added without
  // metrics and also stays out of both lists.
  ASSERT_FALSE(o->SetMetricsCollector(nullptr, 0));
  ASSERT_FALSE(add(*o, std::make_shared<SteeredTarget>(), "off"));
  ASSERT_FALSE(o->SetMetricsCollector(second, 250));
  ASSERT_FALSE(add(*o, std::make_shared<SteeredTarget>(), "late"));

  Strings wantFirst = {"queue _orvik", "logged _orvik", "errors _orvik"};
  Strings mid = hostRequests("mid");
  wantFirst.insert(wantFirst.end(), mid.begin(), mid.end());
  EXPECT_EQ(first->Requests(), wantFirst);
  Strings wantSecond = {"queue _orvik", "logged _orvik", "errors _orvik"};
  Strings late = hostRequests("late");
  wantSecond.insert(wantSecond.end(), late.begin(), late.end());
  EXPECT_EQ(second->Requests(), wantSecond);

  // Records reaching "mid" still move the first collector's handles.
  o->NewLogger().Log(Level::Error, "x");
  ASSERT_FALSE(o->Flush());
  EXPECT_EQ(first->V("logged", "mid"), 1);
  EXPECT_EQ(second->V("logged", "late"), 1);
  EXPECT_EQ(second->V("logged", "_orvik"), 1);
  // The engine, unlike its hosts, follows the latest collector: the single record moves `_orvik`
  // in the second one and leaves the first at 0.
  EXPECT_EQ(first->V("logged", "_orvik"), 0);
  EXPECT_FALSE(o->Shutdown());
}

TEST(MetricsHandleRequests, RefusedHostHandleStopsAddTarget) {
  auto c = std::make_shared<RecCollector>();
  const Error refused = Error::New("no dropped counter for you");
  // "dropped" is the fourth of a host's five requests, so three handles have already been given
  // out when this one is refused.
  c->FailOn("dropped", "bad", refused);
  auto o = newEngine();
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->SetMetricsCollector(c, 250));
  auto bad = std::make_shared<SteeredTarget>();
  Error err = add(*o, bad, "bad");
  // The collector's own error comes back from AddTarget unchanged.
  EXPECT_TRUE(err == refused) << err.Message();
  // Handles are requested before Init, so a refusal leaves the target uninitialised and
  // unregistered.
  EXPECT_EQ(bad->Inits(), 0);
  EXPECT_FALSE(o->HasTargets());
  // The list ends at the refused request; "blocked bad" is never asked for.
  EXPECT_EQ(c->Requests(), (Strings{"queue _orvik", "logged _orvik", "errors _orvik", "queue bad",
                                    "logged bad", "errors bad", "dropped bad"}));

  // The engine goes on: another target registers and writes.
  auto good = std::make_shared<SteeredTarget>();
  ASSERT_FALSE(add(*o, good, "good"));
  o->NewLogger().Log(Level::Error, "x");
  ASSERT_FALSE(o->Flush());
  EXPECT_EQ(good->Written(), 1);
  EXPECT_FALSE(o->Shutdown());
}

// A refused engine handle is not an error; that handle just never moves.
TEST(MetricsHandleRequests, RefusedEngineHandleStillAttaches) {
  auto c = std::make_shared<RecCollector>();
  // Set before attaching, because the engine requests its handles during SetMetricsCollector.
  c->FailOn("logged", "_orvik", Error::New("no"));
  auto o = newEngine();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->SetMetricsCollector(c, 250));
  auto t = std::make_shared<SteeredTarget>();
  ASSERT_FALSE(add(*o, t, "t"));
  for (int i = 0; i < 3; ++i) o->NewLogger().Log(Level::Error, "x");
  ASSERT_FALSE(o->Flush());
  EXPECT_EQ(t->Written(), 3);
  // The host's own "logged" handle was granted, so it counts all three writes despite the engine's
  // refusal.
  EXPECT_EQ(c->V("logged", "t"), 3);
  // The refused request stored no handle, so `V` creates one here that reads 0.
  EXPECT_EQ(c->V("logged", "_orvik"), 0);
  EXPECT_FALSE(o->Shutdown());
}

// After shutdown the call is refused: the collector is asked for nothing,
// and the record whose signal shutdown closed is not closed again.
TEST(MetricsHandleRequests, SetMetricsCollectorAfterShutdownIsRefused) {
  auto first = std::make_shared<RecCollector>();
  // Attached at construction so that shutdown has a metrics record to close.
  auto o = newEngine({WithMetricsCollector(first, 250)});
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->Shutdown());
  auto second = std::make_shared<RecCollector>();
  EXPECT_TRUE(o->SetMetricsCollector(second, 250));
  // Detaching is refused as well; it would otherwise be the call that closes the old record again.
  EXPECT_TRUE(o->SetMetricsCollector(nullptr, 0));
  EXPECT_TRUE(second->Requests().empty());
}

}  // namespace
}  // namespace orvik::metricstest
