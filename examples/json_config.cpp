// Settings from a JSON configuration object: the JSON formatter's settings
// and the syslog target's options, each under its own key. Unknown keys and
// values of the wrong type are reported, naming the key.
//
// Usage: json_config [config.json] [--syslog]
//   Without a file, the configuration below is used. Records go to standard
//   output with the configured formatter; with --syslog they also go to the
//   configured syslog server, which must then be reachable.
#include <orvik/Config.h>
#include <orvik/Orvik.h>
#include <orvik/formatters/JSON.h>
#include <orvik/targets/Syslog.h>
#include <orvik/targets/Writer.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

constexpr const char* builtInConfig = R"({
  "formatter": {
    "disable_timestamp": true,
    "key_msg": "message",
    "key_group_fields": "data"
  },
  "syslog": {
    "ip": "127.0.0.1",
    "port": 6514,
    "tls": true,
    "cert": "/etc/ssl/certs/ca-certificates.crt",
    "tag": "json_config",
    "format": "rfc5424"
  }
})";

}  // namespace

int main(int argc, char** argv) {
  std::string text = builtInConfig;
  bool useSyslog = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--syslog") {
      useSyslog = true;
      continue;
    }
    std::ifstream in(arg);
    std::stringstream all;
    all << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", arg.c_str());
      return 2;
    }
    text = all.str();
  }

  // parse with exceptions off: a syntax error gives a discarded value.
  const nlohmann::json cfg = nlohmann::json::parse(text, nullptr, false);
  if (!cfg.is_object()) {
    std::fprintf(stderr, "the configuration is not a JSON object\n");
    return 2;
  }

  auto json = orvik::JSONFromConfig(cfg.value("formatter", nlohmann::json::object()));
  if (!json) {
    std::fprintf(stderr, "formatter: %s\n", json.error().Message().c_str());
    return 2;
  }
  if (orvik::Error e = json.value()->CheckValid()) {
    std::fprintf(stderr, "formatter: %s\n", e.Message().c_str());
    return 2;
  }

  auto syslog =
      orvik::targets::SyslogOptions::FromJSON(cfg.value("syslog", nlohmann::json::object()).dump());
  if (!syslog) {
    std::fprintf(stderr, "syslog: %s\n", syslog.error().Message().c_str());
    return 2;
  }
  if (orvik::Error e = syslog.value().CheckValid()) {
    std::fprintf(stderr, "syslog: %s\n", e.Message().c_str());
    return 2;
  }
  // Both forms read back to the same settings.
  std::fprintf(stderr, "formatter settings: %s\nsyslog options: %s\n",
               orvik::ToConfig(*json.value()).dump().c_str(), syslog.value().ToJSON().c_str());

  auto engine = orvik::New();
  if (!engine) return 2;
  orvik::Orvik& orvik = *engine.value();
  const auto info = std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{});
  if (orvik::Error e =
          orvik.AddTarget(orvik::targets::NewWriterTarget(orvik::targets::StdoutSink()), "stdout",
                          info, json.value(), 1000)) {
    return 2;
  }
  if (useSyslog) {
    auto params = std::make_shared<const orvik::targets::SyslogOptions>(syslog.value());
    auto target = orvik::targets::NewSyslogTarget(params);
    if (!target) return 2;
    // One formatter may serve several targets.
    if (orvik::Error e = orvik.AddTarget(target.value(), "syslog", info, json.value(), 1000)) {
      std::fprintf(stderr, "syslog target: %s\n", e.Message().c_str());
      return 2;
    }
  }

  orvik.NewLogger().Info("configured", orvik::String("formatter", "json"),
                         orvik::Bool("syslog", useSyslog));
  return orvik.Shutdown() ? 1 : 0;
}
