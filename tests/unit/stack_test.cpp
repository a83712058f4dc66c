/*
 * Checks how a raw call stack becomes readable frames: CaptureStack collects return addresses,
 * ResolveStack turns them into functions, files and lines and can drop frames by package, and
 * calcCaller shortens the first usable frame to a caller text. The name helpers are tested on
 * tables of plain strings. The other tests mostly capture through the fixture's recursion, whose
 * depth and line numbers are known, so single entries can be checked by index. Resolved names live
 * in a cache shared between threads, which is why some tests compare the addresses of texts and
 * not just their contents.
 */
#include <gtest/gtest.h>

#include <orvik/Stack.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stack/Stack.h"
#include "support/stack_fixture.h"

namespace {

using orvik::StackFrame;
using orvik::detail::calcCaller;
using orvik::detail::CaptureStack;
using orvik::detail::getPackageName;
using orvik::detail::qualifiedName;
using orvik::detail::ResolveStack;
using Filter = std::set<std::string, std::less<>>;

// PC and Entry keep their defaults, since the expected caller texts are made from file and line
// alone.
StackFrame frame(std::string_view function, std::string_view file, std::int64_t line) {
  StackFrame f;
  f.Function = function;
  f.File = file;
  f.Line = line;
  return f;
}

// The cut is made at the first dot after the last slash. In a.b/store.Get the dot before the slash
// belongs to the path, so the result is a.b/store; a name with no dot after its last slash comes
// back whole.
TEST(PackageName, CutsNamesAfterTheLastSlash) {
  const struct {
    const char* name;
    const char* pkg;
  } cases[] = {
      {"app/store.Pool.Get", "app/store"},
      {"app/orders.Type.Method", "app/orders"},
      {"tool.run", "tool"},
      {"a.b/store.Get", "a.b/store"},
      {"a.b/store", "a.b/store"},
      {"main", "main"},
      {"orvik.Logger.Log", "orvik"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getPackageName(c.name), c.pkg) << c.name;
}

TEST(Caller, ShortensTheFirstFrameWithAFile) {
  const struct {
    const char* file;
    std::int64_t line;
    const char* caller;
  } cases[] = {
      {"/src/app/store/pool.cc", 42, "store/pool.cc:42"},
      {"pool.cc", 7, "./pool.cc:7"},
      {"/pool.cc", 7, "//pool.cc:7"},
      {"///pool.cc", 7, "//pool.cc:7"},
      {"app//store//pool.cc", 3, "store/pool.cc:3"},
      {"store/pool.cc", 0, "store/pool.cc:0"},
  };
  for (const auto& c : cases) {
    const StackFrame frames[] = {frame("f", "", 9), frame("g", c.file, c.line)};
    // The old content shows that calcCaller replaces the text; with no usable frame it has to
    // clear it.
    std::string out = "stale";
    calcCaller(frames, out);
    EXPECT_EQ(out, c.caller) << c.file;
  }

  const StackFrame noFiles[] = {frame("a", "", 3), frame("b", "", 0)};
  std::string out = "stale";
  calcCaller(noFiles, out);
  EXPECT_EQ(out, "");
  calcCaller({}, out);
  EXPECT_EQ(out, "");
}

// Parameters, template arguments, return types, ABI tags, clone suffixes and anonymous namespaces
// are dropped, and orvik::detail folds into orvik. A lower-case scope such as store in
// app::store::flush joins the path with a slash, but one that carries arguments, such as run() or
// queue<...>, is a function or type and gets a dot. Operator names keep their own angle brackets.
// The slash of operator/ becomes an underscore, since getPackageName would otherwise take it for
// the end of the path.
TEST(QualifiedName, DemangledNamesBecomePathPackageName) {
  const struct {
    const char* demangled;
    const char* name;
  } cases[] = {
      {"orvik::Logger::Log(orvik::Level const&, std::basic_string_view<char, "
       "std::char_traits<char> >, std::span<orvik::Field const, 18446744073709551615ul>) const",
       "orvik.Logger.Log"},
      {"orvik::targets::Syslog::Write(std::span<std::byte const, 18446744073709551615ul>, "
       "orvik::LogRec const&)",
       "orvik/targets.Syslog.Write"},
      {"orvik::formatters::JSON::Format(orvik::LogRec const&, orvik::Level const&, "
       "orvik::Buffer*)",
       "orvik/formatters.JSON.Format"},
      {"app::store::Pool::Get[abi:cxx11](int) const &", "app/store.Pool.Get"},
      {"orvik::detail::Core::worker()", "orvik.Core.worker"},
      {"orvik::detail::queue<orvik::LogRec*>::push(orvik::LogRec*)", "orvik.queue.push"},
      {"orvik::targets::(anonymous namespace)::dial(int)", "orvik/targets.dial"},
      {"orvik::detail::(anonymous namespace)::drain[abi:cxx11]()", "orvik.drain"},
      {"(anonymous namespace)::helper()", "helper"},
      {"main", "main"},
      {"app::run()::{lambda()#1}::operator()() const", "app.run.{lambda#1}.operator()"},
      {"app::Pool::each(int)::{lambda(std::pair<int, int> const&)#2}::operator()"
       "(std::pair<int, int> const&) const",
       "app.Pool.each.{lambda#2}.operator()"},
      {"void app::run<int, 3>(int)", "app.run"},
      {"std::vector<int, std::allocator<int> > app::make<int>(unsigned long)", "app.make"},
      {"std::string const& app::Name::get() const", "app.Name.get"},
      {"app::Vec::operator<<(int)", "app.Vec.operator<<"},
      {"bool app::operator< <int>(app::Box<int> const&, app::Box<int> const&)", "app.operator<"},
      {"app::Vec::operator/(int) const", "app.Vec.operator_"},
      {"app::Vec::operator bool() const", "app.Vec.operator bool"},
      {"operator delete[](void*)", "operator delete[]"},
      {"app::Box<int>::~Box()", "app.Box.~Box"},
      {"non-virtual thunk to app::Impl::run()", "app.Impl.run"},
      {"app::store::flush(int) [clone .cold]", "app/store.flush"},
      {"app::Map<int, std::less<void> >::find(int) [clone .isra.0] [clone .constprop.1]",
       "app.Map.find"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qualifiedName(c.demangled), c.name) << c.demangled;
}

// A capture through a real, known call stack: the fixture recursion.
TEST(Stack, DeepStackCapturesExactlyTheMaximum) {
  apptest::deep::CapturedStack st;
  st.max = orvik::DefaultMaxStackFrames;
  // This recursion is deeper than the maximum, so the count has to stop exactly there.
  apptest::deep::Recurse(40, st);
  EXPECT_EQ(st.count, orvik::DefaultMaxStackFrames);

  apptest::deep::CapturedStack shallow;
  // With the whole array as room, the walk ends at the bottom of the stack and not at the limit,
  // as the last check below confirms.
  shallow.max = static_cast<int>(shallow.pcs.size());
  apptest::deep::Recurse(2, shallow);
  EXPECT_GT(shallow.count, 3);  // three Recurse frames, then the test's own
  EXPECT_LT(shallow.count, shallow.max);

  std::uintptr_t pc = 0;
  // With no room the capture returns 0 even though the pointer is valid.
  EXPECT_EQ(CaptureStack(&pc, 0, 0), 0);
}

// The cached walk must agree with the system unwinder address for address,
// to the bottom of the stack, on the main thread and on a new thread.
TEST(Stack, CaptureAgreesWithTheSystemUnwinder) {
  auto compare = [](int depth, int max) {
    SCOPED_TRACE(testing::Message() << "depth " << depth << " max " << max);
    apptest::deep::CapturedStack fast, slow;
    fast.max = slow.max = max;
    slow.systemUnwinder = true;
    for (int round = 0; round < 2; ++round) {  // cold, then warm rule cache
      apptest::deep::Recurse(depth, fast);
      apptest::deep::Recurse(depth, slow);
      // A fatal check, because the loop below indexes both arrays by one count.
      ASSERT_EQ(fast.count, slow.count);
      // Entry depth+1 returns into this lambda, at two different calls.
      for (int i = 0; i < fast.count; ++i) {
        // At depth 5, entries 0 to 5 are the six Recurse frames and entry 6 is the return into
        // this lambda. The two captures are started from different lines, so that one address
        // differs by design.
        if (i != depth + 1) {
          EXPECT_EQ(fast.pcs[i], slow.pcs[i]) << i;
        }
      }
    }
  };
  for (int depth : {0, 5, 40}) {
    // A limit of 30 cuts off the stack at depth 40, whose Recurse frames alone number 41.
    compare(depth, 30);
    compare(depth, 64);
  }
  std::thread other([&] { compare(3, 64); });
  other.join();
}

TEST(Stack, ResolvesNamesFilesAndLinesOfTheFixture) {
  apptest::deep::CapturedStack st;
  apptest::deep::Recurse(4, st);
  ASSERT_GT(st.count, 5);

  std::vector<StackFrame> frames;
  ResolveStack(std::span(st.pcs.data(), st.count), nullptr, frames);
  ASSERT_GE(frames.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].Function, "apptest/deep.Recurse");
    EXPECT_TRUE(frames[i].File.ends_with("support/stack_fixture.cpp")) << frames[i].File;
    // Depth 4 gives five Recurse frames. The innermost stands at the call that captures, the other
    // four at the recursive call.
    EXPECT_EQ(frames[i].Line, i == 0 ? st.captureLine : st.recurseLine);
    EXPECT_EQ(frames[i].PC, st.pcs[i]);
    EXPECT_NE(frames[i].Entry, 0u);
    // PC is a return address inside the function, so it lies past the function's start. All five
    // frames are the same function and share one Entry.
    EXPECT_LT(frames[i].Entry, frames[i].PC);
    EXPECT_EQ(frames[i].Entry, frames[0].Entry);
  }
  for (const StackFrame& f : frames) EXPECT_FALSE(getPackageName(f.Function).empty());

  std::string caller;
  calcCaller(frames, caller);
  EXPECT_EQ(caller, "support/stack_fixture.cpp:" + std::to_string(st.captureLine));

  // Cached: a second resolution hands out the very same texts.
  std::vector<StackFrame> again;
  ResolveStack(std::span(st.pcs.data(), st.count), nullptr, again);
  ASSERT_EQ(again.size(), frames.size());
  // Equal pointers, not just equal characters, show that the text was not built a second time.
  EXPECT_EQ(again[0].Function.data(), frames[0].Function.data());
  EXPECT_EQ(again[0].File.data(), frames[0].File.data());
}

TEST(Stack, FilterDropsFramesByExactPackage) {
  apptest::deep::CapturedStack st;
  apptest::deep::RecurseIntoTarget(2, st);
  ASSERT_GT(st.count, 3);
  const auto pcs = std::span(st.pcs.data(), st.count);
  const std::string app = "apptest/deep.RecurseIntoTarget";

  std::vector<StackFrame> all;
  ResolveStack(pcs, nullptr, all);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].Function, "orvik/targets.StackFixtureTarget.Capture");
  EXPECT_EQ(all[1].Function, app);

  std::vector<StackFrame> parentOnly;  // "orvik" does not cover orvik/targets
  // None of these is the package orvik/targets: one is its parent, one a child and one a mere
  // prefix. Matching by prefix would drop the target's frame.
  const Filter orvik{"orvik", "orvik/targets/x", "orvik/target"};
  ResolveStack(pcs, &orvik, parentOnly);
  ASSERT_EQ(parentOnly.size(), all.size());
  EXPECT_EQ(parentOnly[0].Function, all[0].Function);

  std::vector<StackFrame> kept;
  const Filter targets{"orvik/targets"};
  ResolveStack(pcs, &targets, kept);
  ASSERT_EQ(kept.size(), all.size() - 1);
  EXPECT_EQ(kept[0].Function, app);
  std::string caller;
  calcCaller(kept, caller);
  // With the target's own frame filtered out, the caller is the application line that called into
  // the target.
  EXPECT_EQ(caller, "support/stack_fixture.cpp:" + std::to_string(st.captureLine));

  std::vector<StackFrame> noApp;
  const Filter both{"orvik/targets", "apptest/deep"};
  ResolveStack(pcs, &both, noApp);
  // Depth 2 gives three RecurseIntoTarget frames, and the target's Capture frame makes four.
  EXPECT_EQ(noApp.size(), all.size() - 4);
  for (const StackFrame& f : noApp) EXPECT_NE(getPackageName(f.Function), "apptest/deep");
}

// An address that cannot be resolved is left out entirely, with no empty frame in its place.
TEST(Stack, UnresolvableAddressesYieldNoFrames) {
  const std::uintptr_t pcs[] = {0, 1, 0x10};
  std::vector<StackFrame> frames;
  ResolveStack(pcs, nullptr, frames);
  EXPECT_TRUE(frames.empty());
}

TEST(Stack, GetPackageNameReportsTheCallersPackage) {
  EXPECT_EQ(apptest::deep::PackageHere(), "apptest/deep");
  EXPECT_EQ(orvik::StackFixturePackage(), "orvik");
  // The detail namespace reports its parent package, just as qualifiedName folds it.
  EXPECT_EQ(orvik::detail::stackFixturePackage(), "orvik");
  EXPECT_EQ(orvik::targets::StackFixtureTarget::PackageHere(), "orvik/targets");
  EXPECT_EQ(orvik::formatters::StackFixtureFormatter::PackageHere(), "orvik/formatters");
  EXPECT_EQ(orvik::detail::OrvikPackage(), "orvik");
}

// Several threads resolving the same new addresses at once all get the
// one cached entry.
TEST(Stack, ConcurrentResolutionSharesOneCacheEntry) {
  constexpr int threads = 4;
  // The result vectors get their full size before any thread starts, so each thread writes only to
  // its own element and no lock is needed.
  std::vector<apptest::deep::CapturedStack> stacks(threads);
  std::vector<std::vector<StackFrame>> frames(threads);
  std::vector<std::string> pkgs(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      apptest::deep::Recurse(6, stacks[t]);
      // Depth 6 gives seven Recurse frames, so the first seven addresses are the same code in each
      // thread, whatever called it.
      ResolveStack(std::span(stacks[t].pcs.data(), 7), nullptr, frames[t]);
      pkgs[t] = apptest::deep::PackageHere();
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(pkgs[t], "apptest/deep");
    ASSERT_EQ(frames[t].size(), frames[0].size());
    ASSERT_FALSE(frames[t].empty());
    EXPECT_EQ(frames[t][0].Function, "apptest/deep.Recurse");
    EXPECT_EQ(frames[t][0].Function.data(), frames[0][0].Function.data());
  }
}

}  // namespace
