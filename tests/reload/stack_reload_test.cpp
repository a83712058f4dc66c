// A plugin host that unloads one library and loads another at the same
// address, then captures and resolves stacks through the new one: the rules
// and names cached for the old library must not be used for the new one.
// A program of its own, so that nothing else maps memory between the
// unload and the load.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stack/Stack.h"
#include "support/engine_doubles.h"

namespace apptest::reload {
namespace {

using namespace orvik;
using namespace orvik::testing;
using Callback = void (*)(void*);

// What the plugin's callback saw, and the frames the engine gave the
// record it logged there.
struct Seen {
  std::array<std::uintptr_t, 64> fast{}, slow{};
  int fastCount = 0, slowCount = 0;
  const Logger* log = nullptr;
};

[[gnu::noipa]] void onPluginCall(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  seen->fastCount = detail::CaptureStack(seen->fast.data(), 64, 0);
  seen->slowCount = detail::CaptureStackWithUnwinder(seen->slow.data(), 64, 0);
  seen->log->Log(Level::Fatal, "from the plugin");
  asm volatile("" ::: "memory");
}

// Keeps the function names and modules of every record's frames.
class FrameNames final : public Formatter {
 public:
  Error Format(const LogRec& rec, const Level&, Buffer& buf) const override {
    std::lock_guard lk(mu);
    std::vector<std::string> names;
    for (const StackFrame& f : rec.StackFrames()) names.emplace_back(f.Function);
    records.push_back(std::move(names));
    buf.Append("x\n");
    return {};
  }
  bool IsStacktraceNeeded() const override { return true; }
  mutable std::mutex mu;
  mutable std::vector<std::vector<std::string>> records;
};

struct Plugin {
  void* handle = nullptr;
  std::uintptr_t base = 0;  // load bias
  void (*run)(Callback, void*) = nullptr;
};

Plugin load(const char* path, const char* runName) {
  Plugin p;
  p.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (p.handle == nullptr) return p;
  link_map* lm = nullptr;
  if (dlinfo(p.handle, RTLD_DI_LINKMAP, &lm) == 0) p.base = lm->l_addr;
  p.run = reinterpret_cast<void (*)(Callback, void*)>(dlsym(p.handle, runName));
  return p;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// Runs the plugin twice (cold, then warm rule cache) and checks the walk
// against the system unwinder; returns the resolved frames of the second run.
std::vector<StackFrame> runAndResolve(const Plugin& p, const Logger& log) {
  std::vector<StackFrame> frames;
  for (int round = 0; round < 2; ++round) {
    Seen seen;
    seen.log = &log;
    p.run(&onPluginCall, &seen);
    EXPECT_EQ(seen.fastCount, seen.slowCount);
    // Entry 0 returns into onPluginCall at two different calls.
    for (int i = 1; i < std::min(seen.fastCount, seen.slowCount); ++i) {
      EXPECT_EQ(seen.fast[i], seen.slow[i]) << "frame " << i << " round " << round;
    }
    frames.clear();
    detail::ResolveStack(std::span(seen.fast.data(), seen.fastCount), nullptr, frames);
  }
  return frames;
}

const StackFrame* find(const std::vector<StackFrame>& frames, std::string_view name) {
  for (const StackFrame& f : frames)
    if (f.Function == name) return &f;
  return nullptr;
}

TEST(StackAfterReload, ALibraryLoadedWhereAnotherWasGetsItsOwnRulesAndNames) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto names = std::make_shared<FrameNames>();
  ASSERT_TRUE(eng->AddTarget(std::make_shared<RecordingTarget>(), "t", nullptr, names, 10).ok());
  const Logger log = eng->NewLogger();

  Plugin a = load(ORVIK_STACK_PLUGIN_A, "orvik_stack_plugin_a_run");
  ASSERT_NE(a.handle, nullptr) << dlerror();
  ASSERT_NE(a.run, nullptr);
  const std::vector<StackFrame> fromA = runAndResolve(a, log);
  const StackFrame* stepA = find(fromA, "orvik_stack_plugin_a_step");
  ASSERT_NE(stepA, nullptr);
  const StackFrame* outerA = find(fromA, "plugina.Outer");
  ASSERT_NE(outerA, nullptr);
  EXPECT_TRUE(outerA->File.ends_with("stack_plugin_a.cpp")) << outerA->File;
  EXPECT_GT(outerA->Line, 0);
  EXPECT_NE(find(fromA, "orvik_stack_plugin_a_run"), nullptr);
  EXPECT_TRUE(stepA->Module.ends_with("orvik_stack_plugin_a.so")) << stepA->Module;
  const std::uintptr_t stepAOffset = stepA->Entry - a.base;
  // Everything logged from A is prepared and formatted before A goes away.
  ASSERT_TRUE(eng->Flush().ok());

  ASSERT_EQ(dlclose(a.handle), 0);
  ASSERT_EQ(dlopen(ORVIK_STACK_PLUGIN_A, RTLD_NOW | RTLD_NOLOAD), nullptr) << "A was not unloaded";

  Plugin b = load(ORVIK_STACK_PLUGIN_B, "orvik_stack_plugin_b_run");
  ASSERT_NE(b.handle, nullptr) << dlerror();
  ASSERT_NE(b.run, nullptr);
  if (b.base != a.base) {
    std::cout << "note: the loader put plugin B at " << std::hex << b.base << ", not at A's "
              << a.base << std::dec << "; the names are checked all the same\n";
  }
  const std::vector<StackFrame> fromB = runAndResolve(b, log);
  const StackFrame* stepB = find(fromB, "orvik_stack_plugin_b_step");
  ASSERT_NE(stepB, nullptr) << "a local symbol of a library without debug information";
  if (b.base == a.base) {
    // The fault needs code of the other layout at the very addresses that
    // A's rules were cached for.
    EXPECT_EQ(stepB->Entry - b.base, stepAOffset);
    EXPECT_EQ(stepB->Entry, stepA->Entry);
  }
  EXPECT_NE(find(fromB, "pluginb.Outer"), nullptr);
  EXPECT_NE(find(fromB, "orvik_stack_plugin_b_run"), nullptr);
  for (const StackFrame& f : fromB) {
    EXPECT_FALSE(f.Function.starts_with("plugina") ||
                 f.Function.starts_with("orvik_stack_plugin_a"))
        << f.Function;
    if (f.Function.starts_with("pluginb") || f.Function.starts_with("orvik_stack_plugin_b")) {
      SCOPED_TRACE(f.Function);
      EXPECT_TRUE(f.Module.ends_with("orvik_stack_plugin_b.so")) << f.Module;
      EXPECT_EQ(f.Offset, f.PC - b.base);
      EXPECT_NE(f.Entry, 0u);
      EXPECT_LT(f.Entry, f.PC);
      EXPECT_EQ(f.File, "");  // no debug information
      EXPECT_EQ(f.Line, 0);
    }
  }
  ASSERT_TRUE(eng->Flush().ok());
  ASSERT_EQ(dlclose(b.handle), 0);

  std::lock_guard lk(names->mu);
  ASSERT_EQ(names->records.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& r = names->records[i];
    EXPECT_EQ(r.empty() ? "" : r[0], "apptest/reload.onPluginCall");
    const char* step = i < 2 ? "orvik_stack_plugin_a_step" : "orvik_stack_plugin_b_step";
    const char* outer = i < 2 ? "plugina.Outer" : "pluginb.Outer";
    EXPECT_TRUE(contains(r, step));
    EXPECT_TRUE(contains(r, outer));
  }
  ASSERT_TRUE(eng->Shutdown().ok());
}

// Threads capture while another loads and unloads libraries without end:
// the table is emptied under them again and again, and every capture still
// agrees with the system unwinder.
[[gnu::noipa]] void captureBoth(Seen& seen, int depth) {
  if (depth > 0) {
    captureBoth(seen, depth - 1);
    asm volatile("" ::: "memory");
    return;
  }
  seen.fastCount = detail::CaptureStack(seen.fast.data(), 64, 0);
  seen.slowCount = detail::CaptureStackWithUnwinder(seen.slow.data(), 64, 0);
  asm volatile("" ::: "memory");
}

TEST(StackAfterReload, CapturesRacingLoadsAndUnloadsStayRight) {
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, captures{0};
  std::vector<std::thread> threads;
  threads.reserve(3);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!done.load(std::memory_order_relaxed)) {
        Seen seen;
        captureBoth(seen, 2 + t);
        captures.fetch_add(1, std::memory_order_relaxed);
        bool same = seen.fastCount == seen.slowCount;
        for (int i = 1; same && i < seen.fastCount; ++i) same = seen.fast[i] == seen.slow[i];
        if (!same) mismatches.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int round = 0; round < 100; ++round) {
    void* h =
        dlopen(round % 2 == 0 ? ORVIK_STACK_PLUGIN_A : ORVIK_STACK_PLUGIN_B, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    ASSERT_EQ(dlclose(h), 0);
  }
  // Some captures after the last change, too.
  const int before = captures.load();
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
  while (captures.load() < before + 30 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0) << "of " << captures.load() << " captures";
}

}  // namespace
}  // namespace apptest::reload
