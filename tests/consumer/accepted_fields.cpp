// Calls the field constructors must keep accepting (compiled, not run).
#include <orvik/Orvik.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// An unscoped enum converts to an integer implicitly, which is what the Int64 call with PlainOne
// depends on; a scoped enum has no such conversion.
enum Plain { PlainOne = 1 };

void accepted(const orvik::Logger& log, const std::string& s, std::string_view v, char* p,
              std::size_t size, short sh, unsigned u) {
  using namespace std::chrono_literals;
  const std::vector<orvik::Field> list = {orvik::Int("short", sh), orvik::Uint("size", size)};
  log.Info("text", orvik::String("string", s), orvik::String("view", v),
           orvik::String("pointer", p), orvik::String("literal", "x"));
  // Argument types differ from the type each constructor is named for: a char goes to Int32, a
  // long to Uint32 and a double to Float32. Tightening the constructors to exact types would break
  // these calls.
  log.Info("numbers", orvik::Int("unsigned", u), orvik::Int64("enum", PlainOne),
           orvik::Int32("char", 'a'), orvik::Uint64("int", 3), orvik::Uint32("long", 3L),
           orvik::Float64("int", 3), orvik::Float32("double", 0.5));
  log.Info("time", orvik::Millis("ms", std::int64_t{1}),
           orvik::Millis("now", std::chrono::system_clock::now()),
           orvik::Time("now", std::chrono::system_clock::now()), orvik::Duration("took", 5ms));
  log.Info("errors", orvik::Err("code", std::make_error_code(std::errc::timed_out)),
           orvik::Err("exception", std::runtime_error("x")),
           orvik::Err("error", orvik::Error::New("x")), orvik::Bool("ok", true));
  // A whole vector takes the place of the field arguments here, and With accepts the same vector
  // below.
  log.Info("list", list);
  log.Info("none");
  log.With().With(list).With(orvik::Int("n", 1)).Warn("chained");
}
