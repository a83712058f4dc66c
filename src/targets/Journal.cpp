/*
 * Sends log records to the systemd journal, one entry per record, over a local datagram socket.
 * Init checks the options, opens the socket and installs it under mu_; Write takes a reference to
 * that socket, builds the entry in reused buffers and sends it, and Shutdown gives up the target's
 * reference. mu_ guards socket_ and shut_ alone: the identifier and the scratch buffers are used
 * without it, so Writes must not overlap each other or an Init.
 */
#include "orvik/targets/Journal.h"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "orvik/LogRec.h"
#include "targets/Duration.h"
#include "targets/JournalWire.h"
#include "targets/OptionText.h"
#include "targets/SyslogFormat.h"

namespace orvik::targets {

namespace {

// The last byte of sun_path is kept for the terminating NUL: with Linux's array of 108 bytes, a
// path of 107 bytes passes and one of 108 is refused.
constexpr std::size_t maxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
// Write keeps its scratch entry between records unless it grew beyond this.
constexpr std::size_t keptEntryCapacity = std::size_t{1} << 20;
// journald drops a whole entry of more than about 1,020 fields without a
// word; the target sends at most this many of a record's fields.
constexpr std::size_t maxRecordFields = 990;

}  // namespace

// ---- options ----

Error JournalOptions::CheckValid() const {
  if (Socket.size() > maxSocketPath) {
    return Error::New("journal options: socket path is longer than " +
                      std::to_string(maxSocketPath) + " bytes");
  }
  // A socket path ends at its first NUL, so one inside it would name a different, shorter path.
  // This also rules out Linux's abstract socket names, which begin with a NUL.
  if (Socket.find('\0') != std::string::npos) {
    return Error::New("journal options: socket path contains a NUL byte");
  }
  // Zero passes, since it stands for a send that does not time out.
  if (SendTimeout.count() < 0) {
    return Error::New("journal options: send timeout must not be negative, got " +
                      detail::DurationText(SendTimeout));
  }
  return {};
}

std::string JournalOptions::ToJSON() const {
  try {
    nlohmann::ordered_json j;
    j["identifier"] = detail::TextToJSON(Identifier);
    j["socket"] = detail::TextToJSON(Socket);
    j["sendTimeout"] = detail::DurationText(SendTimeout);
    return detail::DumpOptions(j);
  } catch (...) {
    return {};
  }
}

// Absent keys keep the defaults of JournalOptions, and an unknown key is an error, so a misspelt
// option does not go unnoticed. The length of the path is left to CheckValid, which Init runs.
Result<JournalOptions> JournalOptions::FromJSON(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("journal options: not valid JSON");
  if (!j.is_object()) {
    return Error::New(std::string("journal options: want a JSON object, got ") + j.type_name());
  }
  JournalOptions o;
  auto wrong = [](const std::string& key, const char* want, const nlohmann::json& v) {
    return Error::New("journal options: \"" + key + "\" must be " + want + ", got " +
                      v.type_name());
  };
  for (const auto& [key, v] : j.items()) {
    std::string* text = key == "identifier" ? &o.Identifier : key == "socket" ? &o.Socket : nullptr;
    if (text != nullptr) {
      if (!detail::TextFromJSON(v, *text)) return wrong(key, "a string", v);
      if (text == &o.Socket && text->find('\0') != std::string::npos) {
        return Error::New("journal options: socket path contains a NUL byte");
      }
    } else if (key == "sendTimeout") {
      if (!v.is_string()) return wrong(key, "a duration text such as \"10s\"", v);
      if (Error err = detail::ReadDurationOption("journal options", key, v.get<std::string>(),
                                                 o.SendTimeout)) {
        return err;
      }
    } else {
      return Error::New("journal options: unknown key \"" + key + "\"");
    }
  }
  return o;
}

// ---- target ----

Journal::Journal(std::shared_ptr<const JournalOptions> params) noexcept
    : params_(std::move(params)) {}

Journal::~Journal() = default;

std::shared_ptr<detail::JournalSocket> Journal::socket() const {
  std::lock_guard<std::mutex> lock(mu_);
  return socket_;
}

// A failure returns before socket_ is replaced, so an earlier socket stays in use. Success also
// clears shut_, which lets a target that was shut down start again.
Error Journal::Init() {
  if (params_ == nullptr) return Error::New("params cannot be nil");
  const JournalOptions& p = *params_;
  if (Error err = p.CheckValid()) return err;
  const std::string path = p.Socket.empty() ? std::string(DefaultJournalSocket) : p.Socket;
  auto opened = detail::JournalSocket::Open(path, p.SendTimeout);
  if (!opened.ok()) return opened.error();
  identifier_ = p.Identifier.empty() ? std::string(program_invocation_short_name) : p.Identifier;
  std::lock_guard<std::mutex> lock(mu_);
  socket_ = std::move(opened).value();
  shut_ = false;
  return {};
}

Error Journal::InitAfterFork() {
  // As for the file target: on the registering thread, once per child.
  const pid_t self = ::getpid();
  // A thread of the parent may have held mu_ at the fork, and no thread of the child would ever
  // release that copy, so a fresh mutex is built over it. A second call in the same child finds
  // its own pid and leaves the mutex alone.
  if (forkedInto_.exchange(self, std::memory_order_acq_rel) != self) std::construct_at(&mu_);
  return Init();
}

// The entry is built from `rec`; of `bytes` only the size is used, as the count reported on
// success.
IOResult Journal::Write(std::string_view bytes, const LogRec& rec) {
  std::shared_ptr<detail::JournalSocket> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (socket_ == nullptr) {
      return {0, Error::New(shut_ ? "journal target is shut down"
                                  : "journal target is not initialised")};
    }
    s = socket_;
  }
  entry_.clear();
  detail::AppendJournalField(entry_, "MESSAGE", rec.Msg());
  // One character is enough, as syslog severities run from 0 to 7: severity 3 gives '3'.
  const char priority = static_cast<char>('0' + detail::SeverityOf(rec.Level()));
  detail::AppendJournalField(entry_, "PRIORITY", std::string_view(&priority, 1));
  detail::AppendJournalField(entry_, "SYSLOG_IDENTIFIER", identifier_);
  // The call site as the compiler gave it; the caller text (from the stack)
  // only for records made without one.
  const CallSite& where = rec.Location();
  if (where.Known()) {
    detail::AppendJournalField(entry_, "CODE_FILE", where.File);
    char line[16];
    const auto end = std::to_chars(line, line + sizeof line, where.Line).ptr;
    detail::AppendJournalField(entry_, "CODE_LINE",
                               std::string_view(line, static_cast<std::size_t>(end - line)));
    if (where.Function[0] != '\0') {
      detail::AppendJournalField(entry_, "CODE_FUNC", where.Function);
    }
  } else if (const std::string_view caller = rec.Caller(); !caller.empty()) {
    // The last colon splits the text, so "a:b.cpp:42" gives the file "a:b.cpp" and the line "42".
    // Without a colon, substr(0, npos) takes the whole text as the file.
    const std::size_t colon = caller.rfind(':');
    detail::AppendJournalField(entry_, "CODE_FILE", caller.substr(0, colon));
    if (colon != std::string_view::npos) {
      detail::AppendJournalField(entry_, "CODE_LINE", caller.substr(colon + 1));
    }
  }
  std::span<const Field> fields = rec.Fields();
  std::size_t leftOut = 0;
  // A record of 1000 fields sends its first 990, and ORVIK_FIELDS_LEFT_OUT then says 10.
  if (fields.size() > maxRecordFields) {
    leftOut = fields.size() - maxRecordFields;
    fields = fields.first(maxRecordFields);
  }
  for (const Field& f : fields) {
    key_.clear();
    detail::AppendJournalKey(key_, f.Key);
    if (f.Type == StringType) {
      detail::AppendJournalField(entry_, key_, f.String);
      continue;
    }
    value_.Reset();
    // A field that cannot be turned into text fails the whole record before anything is sent.
    if (Error err = f.ValueString(value_, nullptr)) {
      return {0, Error::New("journal: field \"" + std::string(f.Key) + "\": " + err.Message())};
    }
    detail::AppendJournalField(entry_, key_, value_.Bytes());
  }
  if (leftOut != 0) {
    detail::AppendJournalField(entry_, "ORVIK_FIELDS_LEFT_OUT", std::to_string(leftOut));
  }
  // Sent without mu_, so that a slow send does not hold up Shutdown. The error is kept until the
  // buffers are trimmed: clear() would keep the capacity of one huge record for good, while the
  // swap gives the memory back.
  Error err = s->Send(entry_);
  if (entry_.capacity() > keptEntryCapacity) std::string().swap(entry_);
  if (value_.Capacity() > keptEntryCapacity) value_ = Buffer();
  if (err) return {0, std::move(err)};
  return {bytes.size(), {}};
}

Error Journal::Shutdown() {
  std::shared_ptr<detail::JournalSocket> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut_ = true;
    // `s` outlives the locked block, so if this was the last reference the socket closes after mu_
    // is released. A second Shutdown finds nullptr and does nothing more.
    s = std::exchange(socket_, nullptr);
  }
  // A Write still running holds its own reference; the socket closes when
  // that Write is done with it.
  return {};
}

Result<std::shared_ptr<Journal>> NewJournalTarget(std::shared_ptr<const JournalOptions> params) {
  if (params == nullptr) return Error::New("params cannot be nil");
  return std::make_shared<Journal>(std::move(params));
}

}  // namespace orvik::targets
