#include "orvik/targets/File.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/Orvik.h"
#include "targets/OptionText.h"

namespace orvik::targets {

namespace {

constexpr std::int64_t maxKeptFiles = 1000;

std::string reason(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

// ---- SIGHUP ----
//
// One handler per process, installed once and never removed (removing it
// could throw away a handler installed after ours). It only bumps a counter
// that every File target with ReopenOnSighup compares with the value it saw
// last, so it touches no target and a target may die at any time.

std::atomic<std::uint32_t> sighupCount{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
struct sigaction previousHup {};
// Set once previousHup holds what sigaction handed back; the handler does not
// read previousHup before.
std::atomic<bool> previousHupReady{false};

void onSighup(int sig, siginfo_t* info, void* ctx) {
  const int savedErrno = errno;
  // Relaxed: the counter publishes no other data; the worker only needs to
  // see that it changed.
  sighupCount.fetch_add(1, std::memory_order_relaxed);
  if (previousHupReady.load(std::memory_order_acquire)) {
    if ((previousHup.sa_flags & SA_SIGINFO) != 0) {
      if (previousHup.sa_sigaction != nullptr) previousHup.sa_sigaction(sig, info, ctx);
    } else if (previousHup.sa_handler != SIG_DFL && previousHup.sa_handler != SIG_IGN &&
               previousHup.sa_handler != nullptr) {
      // The default action would end the process: that is not chained.
      previousHup.sa_handler(sig);
    }
  }
  errno = savedErrno;
}

Error installSighupHandler() {
  static std::once_flag once;
  static Error failure;
  std::call_once(once, [] {
    struct sigaction act {};
    act.sa_sigaction = &onSighup;
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (::sigaction(SIGHUP, &act, &previousHup) != 0) {
      const int err = errno;
      failure = Error::New("file target: install SIGHUP handler: " + reason(err));
      return;
    }
    previousHupReady.store(true, std::memory_order_release);
  });
  return failure;
}

// The first instant of the local calendar day after the one `t` falls on.
std::time_t endOfLocalDay(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return t + 86400;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  const std::time_t end = std::mktime(&tm);
  return end > t ? end : t + 86400;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "dir/.name<suffix>" for "dir/name": a name of the rotation's own in the
// same folder, so that renaming it into place cannot cross file systems.
std::string hiddenSibling(const std::string& path, std::string_view suffix) {
  const auto slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string out = path.substr(0, base);
  out += '.';
  out.append(path, base);
  out += suffix;
  return out;
}

const char* jsonTypeName(const nlohmann::json& v) { return v.type_name(); }

}  // namespace

// ---- options ----

Error FileOptions::CheckValid() const {
  if (Path.empty()) return Error::New("file options: path is empty");
  if (Path.find('\0') != std::string::npos) {
    return Error::New("file options: path contains a NUL byte");
  }
  if (Mode < 0 || Mode > 07777) {
    return Error::New("file options: mode " + std::to_string(Mode) + " is not within 0..07777");
  }
  if (MaxBytes < 0) return Error::New("file options: maxBytes is negative");
  if (MaxFiles < 0) return Error::New("file options: maxFiles is negative");
  if ((MaxBytes > 0 || Daily) && (MaxFiles < 1 || MaxFiles > maxKeptFiles)) {
    return Error::New("file options: rotation needs maxFiles within 1.." +
                      std::to_string(maxKeptFiles) + ", got " + std::to_string(MaxFiles));
  }
  return {};
}

std::string FileOptions::ToJSON() const {
  try {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04llo", static_cast<unsigned long long>(Mode));
    nlohmann::ordered_json j;
    j["path"] = detail::TextToJSON(Path);
    j["mode"] = mode;
    j["maxBytes"] = MaxBytes;
    j["maxFiles"] = MaxFiles;
    j["daily"] = Daily;
    j["fsync"] = Fsync;
    j["reopenOnSighup"] = ReopenOnSighup;
    return detail::DumpOptions(j);
  } catch (...) {
    return {};
  }
}

Result<FileOptions> FileOptions::FromJSON(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("file options: not valid JSON");
  if (!j.is_object()) {
    return Error::New(std::string("file options: want a JSON object, got ") + jsonTypeName(j));
  }
  FileOptions o;
  auto wrong = [](const std::string& key, const char* want, const nlohmann::json& v) {
    return Error::New("file options: \"" + key + "\" must be " + want + ", got " + jsonTypeName(v));
  };
  for (const auto& [key, v] : j.items()) {
    bool* flag = key == "daily"            ? &o.Daily
                 : key == "fsync"          ? &o.Fsync
                 : key == "reopenOnSighup" ? &o.ReopenOnSighup
                                           : nullptr;
    std::int64_t* num = key == "maxBytes" ? &o.MaxBytes : key == "maxFiles" ? &o.MaxFiles : nullptr;
    if (key == "path") {
      if (!detail::TextFromJSON(v, o.Path)) return wrong(key, "a string", v);
      if (o.Path.find('\0') != std::string::npos) {
        return Error::New("file options: path contains a NUL byte");
      }
    } else if (key == "mode") {
      if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        std::int64_t mode = 0;
        if (text.empty() || text.size() > 6) return wrong(key, "an octal text", v);
        for (char c : text) {
          if (c < '0' || c > '7') {
            return Error::New("file options: \"mode\" must be octal digits, got \"" + text + "\"");
          }
          mode = mode * 8 + (c - '0');
        }
        o.Mode = mode;
      } else if (Error e = detail::IntegerFromJSON("file options", key, v, o.Mode)) {
        return wrong(key, "an octal text or an integer", v);
      }
    } else if (flag != nullptr) {
      if (!v.is_boolean()) return wrong(key, "a boolean", v);
      *flag = v.get<bool>();
    } else if (num != nullptr) {
      if (Error e = detail::IntegerFromJSON("file options", key, v, *num)) return e;
    } else {
      return Error::New("file options: unknown key \"" + key + "\"");
    }
  }
  return o;
}

// ---- target ----

File::File(std::shared_ptr<const FileOptions> params) noexcept : params_(std::move(params)) {}

File::~File() { closeLocked(); }

Error File::Init() {
  if (params_ == nullptr) return Error::New("params cannot be nil");
  if (Error e = params_->CheckValid()) return e;
  std::lock_guard<std::mutex> lock(mu_);
  if (params_->ReopenOnSighup) {
    if (Error e = installSighupHandler()) return e;
    sighupSeen_ = sighupCount.load(std::memory_order_relaxed);
  }
  closeLocked();
  return openLocked();
}

Error File::InitAfterFork() {
  // On the registering thread, before this target's worker starts; only
  // once per child, since a target registered twice is set up twice and the
  // first registration's worker then uses the lock. Reusing the storage ends
  // the copied mutex's life without its destructor, which has nothing to
  // release.
  const pid_t self = ::getpid();
  if (forkedInto_.exchange(self, std::memory_order_acq_rel) != self) std::construct_at(&mu_);
  return Init();
}

Error File::openLocked() {
  const std::string& path = params_->Path;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(params_->Mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      const std::string parent = parentOf(path);
      struct stat st {};
      if (::stat(parent.c_str(), &st) != 0) {
        return Error::New("file target: open " + path + ": folder " + parent + " does not exist");
      }
    }
    return Error::New("file target: open " + path + ": " + reason(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::New("file target: stat " + path + ": " + reason(err));
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  // An existing file is taken to be for the day it was last written.
  dayEnd_ = endOfLocalDay(size_ > 0 ? st.st_mtime : std::time(nullptr));
  return {};
}

void File::closeLocked() noexcept {
  if (fd_ < 0) return;
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  ::close(fd_);
  fd_ = -1;
}

bool File::reopenRequested() noexcept {
  bool asked = reopen_.exchange(false, std::memory_order_acq_rel);
  if (params_->ReopenOnSighup) {
    const std::uint32_t n = sighupCount.load(std::memory_order_relaxed);
    if (n != sighupSeen_) {
      sighupSeen_ = n;
      asked = true;
    }
  }
  return asked;
}

IOResult File::Write(std::string_view bytes, const LogRec& rec) {
  IOResult res;
  Error rotation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_.load()) {
      closeLocked();
      res = {0, Error::New("file target: " + params_->Path + ": shut down")};
    } else {
      if (reopenRequested()) closeLocked();
      if (fd_ < 0) res.err = openLocked();
      if (!res.err) {
        rotation = maybeRotateLocked(bytes.size(), rec);
        res = appendLocked(bytes);
      }
    }
  }
  closeIfShut();
  if (rotation) {
    // Outside the lock: the error callback may log.
    if (Orvik* eng = rec.Logger().Engine(); eng != nullptr) {
      eng->ReportError(rotation);
    } else {
      const std::string line = rotation.Message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return res;
}

Error File::maybeRotateLocked(std::size_t incoming, const LogRec& rec) {
  const FileOptions& o = *params_;
  const std::time_t recTime = std::chrono::system_clock::to_time_t(rec.Time().Instant);
  const bool newDay = o.Daily && recTime >= dayEnd_;
  const bool full = o.MaxBytes > 0 && size_ + incoming > static_cast<std::uint64_t>(o.MaxBytes);
  if (size_ == 0 || (!newDay && !full)) {
    // An empty file simply becomes the file for this record's day.
    if (newDay) dayEnd_ = endOfLocalDay(recTime);
    return {};
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < retryRotateAt_) return {};
  if (Error e = rotateLocked()) {
    retryRotateAt_ = now + std::chrono::seconds(1);
    return e;
  }
  retryRotateAt_ = {};
  dayEnd_ = std::max(dayEnd_, endOfLocalDay(recTime));
  return {};
}

Error File::rotateLocked() {
  const std::string& path = params_->Path;
  const std::int64_t maxFiles = params_->MaxFiles;
  auto numbered = [&](std::int64_t i) { return path + "." + std::to_string(i); };
  // Everything that can run out (an inode, a descriptor) is taken before any
  // name changes: the new file is created under a hidden name next to the
  // current one. After that only renames within the folder remain, and a
  // failing one is undone, so a failed rotation leaves every file where it
  // was and the next attempt starts from the same chain.
  const std::string fresh = hiddenSibling(path, ".rotating");
  int fd;
  do {
    fd = ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(params_->Mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return Error::New("file target: rotate " + path + ": create " + fresh + ": " + reason(err) +
                      " (no file was moved; writing goes on into " + path + ")");
  }

  // The chain moves up to its first gap only, so a kept file is dropped only
  // when all MaxFiles of them exist. The oldest one, about to be replaced,
  // keeps a second name until the new file is in place, so that an undo
  // brings it back (where the file system allows the link).
  std::int64_t gap = maxFiles;
  for (std::int64_t i = 1; i <= maxFiles; ++i) {
    struct stat st {};
    if (::lstat(numbered(i).c_str(), &st) != 0 && errno == ENOENT) {
      gap = i;
      break;
    }
  }
  const std::string oldest = numbered(maxFiles);
  const std::string dropped = hiddenSibling(path, ".dropping");
  bool oldestLinked = false;
  struct stat current {};
  const bool haveCurrent = ::lstat(path.c_str(), &current) == 0 || errno != ENOENT;
  if (haveCurrent && gap == maxFiles) {
    ::unlink(dropped.c_str());
    oldestLinked = ::link(oldest.c_str(), dropped.c_str()) == 0;
  }

  struct Move {
    std::string from, to;
  };
  std::vector<Move> moves;
  auto undo = [&](std::string& text) {
    for (auto m = moves.rbegin(); m != moves.rend(); ++m) {
      if (::rename(m->to.c_str(), m->from.c_str()) != 0) {
        const int err = errno;
        text += "; moving " + m->to + " back to " + m->from + " failed: " + reason(err);
      }
    }
    if (oldestLinked) {
      // The oldest was replaced only if the first move happened; until then
      // the second name is just a spare.
      if (moves.empty()) {
        ::unlink(dropped.c_str());
      } else if (::rename(dropped.c_str(), oldest.c_str()) != 0) {
        const int err = errno;
        text += "; moving " + dropped + " back to " + oldest + " failed: " + reason(err);
      }
    }
    ::close(fd);
    ::unlink(fresh.c_str());
  };
  auto move = [&](const std::string& from, const std::string& to) -> Error {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      moves.push_back({from, to});
      return {};
    }
    const int err = errno;
    std::string text =
        "file target: rotate " + path + ": rename " + from + " to " + to + ": " + reason(err);
    undo(text);
    text += " (writing goes on into " + path + ")";
    return Error::New(std::move(text));
  };
  // A current file that lost its name (removed by hand) has nothing to keep:
  // the new file just takes the name.
  if (haveCurrent) {
    for (std::int64_t i = gap - 1; i >= 1; --i) {
      if (Error e = move(numbered(i), numbered(i + 1))) return e;
    }
    if (Error e = move(path, numbered(1))) return e;
  }
  if (Error e = move(fresh, path)) return e;
  if (oldestLinked) ::unlink(dropped.c_str());
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  dayEnd_ = endOfLocalDay(std::time(nullptr));
  return {};
}

IOResult File::appendLocked(std::string_view bytes) {
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == bytes.size()) {
    size_ += done;
    return {done, {}};
  }
  std::string text = "file target: write " + params_->Path + ": " + reason(err);
  if (done > 0) {
    // Take the part that got in back out. The descriptor appends, so its
    // offset is now the end of this record's bytes.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    const off_t start = end - static_cast<off_t>(done);
    int failed = 0;
    if (end >= 0 && start < 0) {
      failed = EINVAL;
    } else if (end < 0 || ::ftruncate(fd_, start) != 0) {
      failed = errno;
    }
    if (failed != 0) {
      text += "; ";
      text += std::to_string(done);
      text += " bytes of the record stay in the file: ";
      text += reason(failed);
    }
  }
  return {0, Error::New(std::move(text))};
}

Error File::Flush() {
  Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    err = flushLocked();
  }
  closeIfShut();
  return err;
}

Error File::flushLocked() {
  if (shut_.load()) return {};
  if (reopenRequested()) {
    closeLocked();
    if (Error e = openLocked()) return e;
  }
  if (!params_->Fsync || fd_ < 0) return {};
  if (::fsync(fd_) != 0) {
    const int err = errno;
    return Error::New("file target: fsync " + params_->Path + ": " + reason(err));
  }
  return {};
}

void File::closeIfShut() noexcept {
  // A Shutdown that found the lock taken left the closing to the holder: it
  // set shut_ before trying the lock, and the holder looks after unlocking.
  if (shut_.load() && mu_.try_lock()) {
    closeLocked();
    mu_.unlock();
  }
}

Error File::Shutdown() {
  shut_.store(true);
  // A Write still running (after a shutdown deadline) holds the lock; it
  // closes the file itself when it sees shut_.
  if (mu_.try_lock()) {
    closeLocked();
    mu_.unlock();
  }
  return {};
}

Result<std::shared_ptr<File>> NewFileTarget(std::shared_ptr<const FileOptions> params) {
  if (params == nullptr) return Error::New("params cannot be nil");
  return std::make_shared<File>(std::move(params));
}

}  // namespace orvik::targets
