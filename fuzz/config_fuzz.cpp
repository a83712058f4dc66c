// Reads arbitrary bytes as configuration objects of levels, of the JSON
// formatter and of the syslog options. Each reader must answer with a value
// or an error, never crash; whatever it accepts must write back to a
// configuration that reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "orvik/Config.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Syslog.h"

namespace {

using namespace orvik;

[[noreturn]] void fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "%s\ninput: %s\n", what, input.c_str());
  std::abort();
}

void levels(const nlohmann::json& cfg, const std::string& input) {
  const Result<Level> l = LevelFromConfig(cfg);
  if (!l.ok()) {
    if (l.error().Message().empty()) fail("level: an error without a message", input);
    return;
  }
  const Result<Level> again = LevelFromConfig(ToConfig(l.value()));
  if (!again.ok() || !(again.value() == l.value())) fail("level: no round trip", input);
}

void jsonFormatter(const nlohmann::json& cfg, const std::string& input) {
  formatters::JSON before;
  before.KeyMsg = "untouched";
  const nlohmann::json untouched = ToConfig(before);
  if (const Error e = ApplyConfig(before, cfg)) {
    if (e.Message().empty()) fail("formatter: an error without a message", input);
    if (ToConfig(before) != untouched) fail("formatter: a refused object changed settings", input);
    return;
  }
  const Result<std::shared_ptr<formatters::JSON>> again = JSONFromConfig(ToConfig(before));
  if (!again.ok() || ToConfig(*again.value()) != ToConfig(before)) {
    fail("formatter: no round trip", input);
  }
  (void)before.CheckValid();
}

void syslogOptions(std::string_view text, const std::string& input) {
  const auto o = targets::SyslogOptions::FromJSON(text);
  if (!o.ok()) {
    if (o.error().Message().empty()) fail("syslog: an error without a message", input);
    return;
  }
  (void)o.value().CheckValid();
  const auto again = targets::SyslogOptions::FromJSON(o.value().ToJSON());
  if (!again.ok() || !(again.value() == o.value())) fail("syslog: no round trip", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  syslogOptions(input, input);
  const nlohmann::json cfg = nlohmann::json::parse(input, nullptr, false);
  if (cfg.is_discarded()) return 0;
  levels(cfg, input);
  jsonFormatter(cfg, input);
  // The same object with its members shuffled into the other readers'
  // shapes: every value under every key each reader knows.
  if (cfg.is_object() && !cfg.empty()) {
    const nlohmann::json& v = cfg.begin().value();
    for (const char* key : {"id", "name", "stacktrace", "color", "disable_msg", "key_msg",
                            "timestamp_format", "port", "tls", "ip", "format"}) {
      nlohmann::json one = cfg;
      one[key] = v;
      levels(one, input);
      jsonFormatter(one, input);
      syslogOptions(one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), input);
    }
  }
  return 0;
}
