// The caller's work per logging call, counted rather than timed: run under
// callgrind (bench/callsite/counts.sh does), this program turns collection on
// only around the measured calls on the calling thread, so the totals are
// the instructions, loads and stores those calls cost there and nothing
// else. Times on a shared VM move with the host; these counts do not.
//
//   callsite_counts CASE CALLS
// CASE is one of
//   log-4      Log(Level::Info, msg, four values passed at the call)
//   info-4     Info(msg, the same four values)
//   bound-2    Info(msg, two values) on a logger that carries two bound fields
//   disabled   Debug(msg, four values) at a level no target wants
//   site-4     ORVIK_SITE_INFO(logger, msg, the same four values)
//   site-disabled  ORVIK_SITE_DEBUG(logger, msg, four values), disabled
// QUEUE is the engine's MaxQueueSize (1000 by default).
// CALLS calls are made in batches of 100, each batch flushed with
// collection off, so the ring never fills whatever the worker's pace (the
// disabled cases, which write nothing, in one batch). The
// call sites are inline in the measured loop, as in real code.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "../CountingTarget.h"
#include "orvik/Orvik.h"

namespace {

using orvik::Level;

// Keeps the compiler from folding the values into constants: a real call
// site logs values it computed.
template <typename T>
T opaque(T v) {
  asm("" : "+r"(v));  // not volatile: a disabled call may skip it, as it skips the values
  return v;
}

[[noreturn]] void fail(const char* what, const orvik::Error& err) {
  std::fprintf(stderr, "callsite_counts: %s: %s\n", what, err.Message().c_str());
  std::exit(3);
}

// The measured loop: `call(i)` is the call site, inline in the loop as in
// real code; the loop's own increment, compare and branch are counted too.
// The logger is the function's own parameter, as a logger passed to a
// function or held by an object is: the loop reads it as a call site does,
// not through a lambda's captures.
template <typename Call>
[[gnu::noinline]] void measure(long n, const orvik::Logger& log, const Call& call) {
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < n; ++i) call(log, i);
  CALLGRIND_TOGGLE_COLLECT;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: callsite_counts log-4|info-4|bound-2|disabled|site-4|site-disabled CALLS "
                 "[QUEUE]\n");
    return 2;
  }
  const std::string_view which = argv[1];
  const long calls = std::strtol(argv[2], nullptr, 10);
  const long queue = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1000;

  auto made = orvik::New(orvik::MaxQueueSize(queue));
  if (!made.ok()) fail("New", made.error());
  auto engine = std::move(made).value();
  auto target = std::make_shared<bench::CountingTarget>();
  auto filter = std::make_shared<orvik::StdFilter>(Level::Info, Level::Panic);
  if (auto err = engine->AddTarget(target, "count", filter,
                                   std::make_shared<bench::PlainFormatter>(), 1000)) {
    fail("AddTarget", err);
  }
  const orvik::Logger plain = engine->NewLogger();
  const orvik::Logger bound = plain.With(orvik::Int32("id", 7), orvik::Int("rnd", 42));

  const auto logFour = [](const orvik::Logger& log, long i) {
    log.Log(Level::Info, "w1", orvik::Int32("id", opaque(static_cast<std::int32_t>(i))),
            orvik::Int("rnd", opaque(static_cast<int>(i))),
            orvik::Int32("count", opaque(static_cast<std::int32_t>(i))),
            orvik::String("good", "Woot!"));
  };
  const auto infoFour = [](const orvik::Logger& log, long i) {
    log.Info("w1", orvik::Int32("id", opaque(static_cast<std::int32_t>(i))),
             orvik::Int("rnd", opaque(static_cast<int>(i))),
             orvik::Int32("count", opaque(static_cast<std::int32_t>(i))),
             orvik::String("good", "Woot!"));
  };
  const auto infoBound = [](const orvik::Logger& log, long i) {
    log.Info("w1", orvik::Int32("count", opaque(static_cast<std::int32_t>(i))),
             orvik::String("good", "Woot!"));
  };
  const auto siteFour = [](const orvik::Logger& log, long i) {
    ORVIK_SITE_INFO(log, "w1", Int32("id", opaque(static_cast<std::int32_t>(i))),
                    Int("rnd", opaque(static_cast<int>(i))),
                    Int32("count", opaque(static_cast<std::int32_t>(i))), String("good", "Woot!"));
  };
  const auto siteDisabled = [](const orvik::Logger& log, long i) {
    ORVIK_SITE_DEBUG(log, "w1", Int32("id", opaque(static_cast<std::int32_t>(i))),
                     Int("rnd", opaque(static_cast<int>(i))),
                     Int32("count", opaque(static_cast<std::int32_t>(i))), String("good", "Woot!"));
  };
  const auto debugFour = [](const orvik::Logger& log, long i) {
    log.Debug("w1", orvik::Int32("id", opaque(static_cast<std::int32_t>(i))),
              orvik::Int("rnd", opaque(static_cast<int>(i))),
              orvik::Int32("count", opaque(static_cast<std::int32_t>(i))),
              orvik::String("good", "Woot!"));
  };
  // Each case runs once unmeasured first: the thread's first record, the
  // level verdicts and the pool are then in place.
  // A disabled call writes nothing, so its calls run in one batch: the
  // figure is then the loop's and the call's alone, without the toggles
  // of 20 batches more.
  const auto run = [&](const orvik::Logger& log, const auto& call, bool disabled = false) {
    measure(0, log, call);
    for (long i = 0; i < 300; ++i) call(log, i);
    if (auto err = engine->Flush()) fail("Flush", err);
    const long batch = disabled ? calls : 100;
    for (long done = 0; done < calls; done += batch) {
      measure(std::min(batch, calls - done), log, call);
      if (auto err = engine->Flush()) fail("Flush", err);
    }
  };
  if (which == "log-4") {
    run(plain, logFour);
  } else if (which == "info-4") {
    run(plain, infoFour);
  } else if (which == "bound-2") {
    run(bound, infoBound);
  } else if (which == "disabled") {
    run(plain, debugFour, true);
  } else if (which == "site-4") {
    run(plain, siteFour);
  } else if (which == "site-disabled") {
    run(plain, siteDisabled, true);
  } else {
    std::fprintf(stderr, "callsite_counts: unknown case %s\n", argv[1]);
    return 2;
  }
  if (auto err = engine->Shutdown()) fail("Shutdown", err);
  return 0;
}
