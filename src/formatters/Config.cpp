/*
 * Turns levels and JSON formatter settings into JSON config objects and reads them back. Reading
 * is strict: a non-object, an unknown key or a value of the wrong type gives an Error, and
 * wrongType words the type errors for both readers. A level is built in a local and returned only
 * when complete, while ApplyConfig changes an existing formatter in place. JSONFromConfig runs
 * ApplyConfig on a new formatter, so absent keys keep their defaults there.
 */
#include "orvik/Config.h"

#include <limits>
#include <string>

namespace orvik {

namespace {

const char* typeName(const nlohmann::json& v) { return v.type_name(); }

// An id of -1 gives: level config: "id" must be a non-negative integer, not number. The library
// calls integers and floats alike "number", so the wanted text has to spell out the range.
Error wrongType(std::string_view what, std::string_view key, std::string_view want,
                const nlohmann::json& v) {
  return Error::New(std::string(what) + ": \"" + std::string(key) + "\" must be " +
                    std::string(want) + ", not " + typeName(v));
}

}  // namespace

// Stacktrace and color are left out when unset, which LevelFromConfig accepts; id and name are
// required there, so they are written even when zero or empty.
nlohmann::json ToConfig(const Level& level) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = level.ID;
  j["name"] = level.Name;
  if (level.Stacktrace) j["stacktrace"] = true;
  if (level.Color != NoColor) j["color"] = level.Color;
  return j;
}

Result<Level> LevelFromConfig(const nlohmann::json& cfg) {
  static constexpr std::string_view what = "level config";
  if (!cfg.is_object())
    return Error::New("level config: must be an object, not " + std::string(typeName(cfg)));
  Level l;
  bool hasID = false, hasName = false;
  for (const auto& [key, v] : cfg.items()) {
    if (key == "id") {
      // Parsed text gives a non-negative integer the unsigned type, but a value built from a C++
      // int is signed, so a signed 5 must pass too. A float such as 5.0 does not.
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return wrongType(what, key, "a non-negative integer", v);
      }
      l.ID = v.get<std::uint64_t>();
      if (l.ID > MaxLevelID) {
        return Error::New("level config: \"id\" " + std::to_string(l.ID) +
                          " is above the largest level id, " + std::to_string(MaxLevelID));
      }
      hasID = true;
    } else if (key == "name") {
      if (!v.is_string()) return wrongType(what, key, "a string", v);
      l.Name = v.get<std::string>();
      hasName = true;
    } else if (key == "stacktrace") {
      if (!v.is_boolean()) return wrongType(what, key, "a boolean", v);
      l.Stacktrace = v.get<bool>();
    } else if (key == "color") {
      // An unsigned value above the int64 range turns negative in get (2^64-1 becomes -1), so it
      // is refused here too and the cast below sees only 0 to 255.
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
        return wrongType(what, key, "an integer from 0 to 255", v);
      }
      l.Color = static_cast<Color>(v.get<std::int64_t>());
    } else {
      return Error::New("level config: unknown key \"" + key + "\"");
    }
  }
  if (!hasID) return Error::New("level config: \"id\" is missing");
  if (!hasName) return Error::New("level config: \"name\" is missing");
  return l;
}

// Writes the same 18 keys that ApplyConfig accepts, so a new setting needs an entry in both.
// FieldSorter has no key. A key name left empty comes out empty until the first Format fills in
// its default.
nlohmann::json ToConfig(const formatters::JSON& f) {
  return nlohmann::json{
      {"disable_timestamp", f.DisableTimestamp},
      {"disable_level", f.DisableLevel},
      {"disable_msg", f.DisableMsg},
      {"disable_fields", f.DisableFields},
      {"disable_stacktrace", f.DisableStacktrace},
      {"enable_caller", f.EnableCaller},
      {"enable_logger_name", f.EnableLoggerName},
      {"enable_thread", f.EnableThread},
      {"timestamp_format", f.TimestampFormat},
      {"key_timestamp", f.KeyTimestamp},
      {"key_level", f.KeyLevel},
      {"key_msg", f.KeyMsg},
      {"key_group_fields", f.KeyGroupFields},
      {"key_stacktrace", f.KeyStacktrace},
      {"key_caller", f.KeyCaller},
      {"key_logger", f.KeyLogger},
      {"key_thread", f.KeyThread},
      {"key_thread_name", f.KeyThreadName},
  };
}

Error ApplyConfig(formatters::JSON& f, const nlohmann::json& cfg) {
  static constexpr std::string_view what = "json formatter config";
  if (!cfg.is_object()) {
    return Error::New("json formatter config: must be an object, not " +
                      std::string(typeName(cfg)));
  }
  struct Bool {
    std::string_view key;
    bool formatters::JSON::*member;
  };
  struct Text {
    std::string_view key;
    std::string formatters::JSON::*member;
  };
  static const Bool bools[] = {
      {"disable_timestamp", &formatters::JSON::DisableTimestamp},
      {"disable_level", &formatters::JSON::DisableLevel},
      {"disable_msg", &formatters::JSON::DisableMsg},
      {"disable_fields", &formatters::JSON::DisableFields},
      {"disable_stacktrace", &formatters::JSON::DisableStacktrace},
      {"enable_caller", &formatters::JSON::EnableCaller},
      {"enable_logger_name", &formatters::JSON::EnableLoggerName},
      {"enable_thread", &formatters::JSON::EnableThread},
  };
  static const Text texts[] = {
      {"timestamp_format", &formatters::JSON::TimestampFormat},
      {"key_timestamp", &formatters::JSON::KeyTimestamp},
      {"key_level", &formatters::JSON::KeyLevel},
      {"key_msg", &formatters::JSON::KeyMsg},
      {"key_group_fields", &formatters::JSON::KeyGroupFields},
      {"key_stacktrace", &formatters::JSON::KeyStacktrace},
      {"key_caller", &formatters::JSON::KeyCaller},
      {"key_logger", &formatters::JSON::KeyLogger},
      {"key_thread", &formatters::JSON::KeyThread},
      {"key_thread_name", &formatters::JSON::KeyThreadName},
  };
  // Check everything first, so that a bad object changes nothing.
  for (const auto& [key, v] : cfg.items()) {
    // No name stands in both tables, so a key matches at most one entry.
    bool known = false;
    for (const Bool& b : bools) {
      if (b.key == key) {
        if (!v.is_boolean()) return wrongType(what, key, "a boolean", v);
        known = true;
      }
    }
    for (const Text& t : texts) {
      if (t.key == key) {
        if (!v.is_string()) return wrongType(what, key, "a string", v);
        known = true;
      }
    }
    if (!known) return Error::New("json formatter config: unknown key \"" + key + "\"");
  }
  // Members whose keys are absent keep their values. The types were checked above, so get cannot
  // meet a wrong one halfway through.
  for (const Bool& b : bools) {
    if (auto it = cfg.find(b.key); it != cfg.end()) f.*b.member = it->get<bool>();
  }
  for (const Text& t : texts) {
    if (auto it = cfg.find(t.key); it != cfg.end()) f.*t.member = it->get<std::string>();
  }
  return {};
}

Result<std::shared_ptr<formatters::JSON>> JSONFromConfig(const nlohmann::json& cfg) {
  auto f = std::make_shared<formatters::JSON>();
  // An Error tests true when it holds a failure; the new formatter is then dropped.
  if (Error e = ApplyConfig(*f, cfg)) return e;
  return f;
}

}  // namespace orvik
