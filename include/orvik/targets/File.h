// The file target: appends every formatted record to a file in one write,
// rotates it by size or by calendar day, and reopens it on request (for an
// outside rotator that moves the file and then signals). Also its options and
// their JSON configuration form.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvik/Error.h"
#include "orvik/Target.h"

namespace orvik::targets {

// Owned by the caller; a target keeps a shared reference and only reads it.
// Plain data: not synchronised, so do not change it while a target uses it.
struct FileOptions {
  // The file appended to. Its folder must exist; the file is created when
  // missing.
  std::string Path;
  // Permission bits of a file the target creates (the process's umask still
  // applies). An existing file keeps its own.
  std::int64_t Mode = 0640;
  // Rotate before a record that would take the file past this many bytes;
  // 0 turns rotation by size off. A record larger than the limit still goes
  // whole into a file of its own.
  std::int64_t MaxBytes = 0;
  // Older files kept when rotating: Path.1 (the newest) up to Path.MaxFiles.
  // A rotation moves the chain up to its first missing number, so the oldest
  // is removed only when all MaxFiles exist. At least 1 when MaxBytes or
  // Daily is set.
  std::int64_t MaxFiles = 0;
  // Rotate before the first record whose time falls on a later local
  // calendar day than the file was begun on (for a file that already held
  // records at start-up: the day it was last changed).
  bool Daily = false;
  // fsync the file when the engine flushes (and so also at shutdown).
  bool Fsync = false;
  // Reopen the file after the process receives SIGHUP. The handler is
  // installed once per process at the first Init that asks for it, stays
  // installed, and then calls the handler that was set before it (when that
  // was a function rather than the default action or "ignore").
  bool ReopenOnSighup = false;

  // Rules: Path not empty and without a NUL byte; Mode within 0..07777;
  // MaxBytes and MaxFiles not negative; MaxFiles within 1..1000 when MaxBytes
  // or Daily is set. Init calls it.
  Error CheckValid() const;

  // The JSON configuration object with the keys "path", "mode" (an octal
  // text such as "0640"), "maxBytes", "maxFiles", "daily", "fsync" and
  // "reopenOnSighup". A path that is not valid UTF-8 is written as an array
  // of its valid UTF-8 runs and its other bytes as numbers: "caf\xe9.log"
  // as ["caf",233,".log"]. Never throws; empty only when memory runs out.
  std::string ToJSON() const;
  // Reads a JSON object with those keys; missing keys keep their defaults.
  // "mode" may also be a plain integer, and "path" either form above. Fails
  // on text that is not a JSON object, on an unknown key, on a value of the
  // wrong type and on a path with a NUL byte, naming the key.
  static Result<FileOptions> FromJSON(std::string_view json);

  friend bool operator==(const FileOptions&, const FileOptions&) = default;
};

// Write, Flush and the rotation inside Write run on the target's host worker.
// Reopen may be called from any thread, including a signal handler: it only
// sets a lock-free flag that the worker reads before its next record. Shutdown
// may overlap a Write still running after a shutdown deadline: the file is
// then closed by whichever of the two finishes last. After Shutdown, Write
// fails without opening anything.
class File final : public Target {
 public:
  // Use NewFileTarget.
  explicit File(std::shared_ptr<const FileOptions> params) noexcept;
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Checks the options and opens the file. Fails when the folder is missing
  // or the file cannot be opened for appending, naming the path and the
  // platform's reason.
  Error Init() override;
  // In a child made by fork(): Init with a fresh lock (the parent's worker
  // may have held the copied one, mid-write, at the fork). Init closes the
  // child's copy of the descriptor with a plain close(), which leaves the
  // parent's file as it is, and the SIGHUP handler is installed once per
  // process, so the child keeps the parent's.
  Error InitAfterFork() override;
  // Appends `bytes` whole: a write cut short (disk full, file size limit) is
  // taken back out of the file and returned as an error with the path and
  // the reason, count 0. The next record tries again, so writing resumes
  // once there is room. A rotation first creates the new file as
  // ".NAME.rotating" in the same folder and only then renames the chain, so
  // running out of inodes or descriptors moves no file; a rename that fails
  // is undone. A failed rotation is reported through the record's engine
  // (standard error without one), every file stays where it was and the
  // record goes into the current file; rotation is tried again at least a
  // second later.
  IOResult Write(std::string_view bytes, const LogRec& rec) override;
  // With Fsync, fsyncs the open file.
  Error Flush() override;
  // Closes the file.
  Error Shutdown() override;

  // Asks for the file to be closed and opened again at its path before the
  // next record. Async-signal-safe.
  void Reopen() noexcept { reopen_.store(true, std::memory_order_release); }

  // The settings the target was made with.
  const std::shared_ptr<const FileOptions>& Params() const noexcept { return params_; }

 private:
  Error openLocked();
  void closeLocked() noexcept;
  bool reopenRequested() noexcept;
  // The rotation's error, to be reported once the lock is released.
  Error maybeRotateLocked(std::size_t incoming, const LogRec& rec);
  Error rotateLocked();
  IOResult appendLocked(std::string_view bytes);
  Error flushLocked();
  // Called by Write and Flush after they release the lock.
  void closeIfShut() noexcept;

  std::shared_ptr<const FileOptions> params_;
  std::atomic<bool> reopen_{false};
  std::atomic<bool> shut_{false};
  // The process whose InitAfterFork last replaced the lock.
  std::atomic<pid_t> forkedInto_{0};
  // Held by Write, Flush and Init (the host worker, or the registering
  // thread before it starts) and tried by Shutdown; guards everything below.
  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint32_t sighupSeen_ = 0;
  // The first instant of the local day after the one the file is for.
  std::time_t dayEnd_ = 0;
  std::chrono::steady_clock::time_point retryRotateAt_{};
};

// A target on `params` that has not opened anything yet. Fails with
// "params cannot be nil" when `params` is null.
Result<std::shared_ptr<File>> NewFileTarget(std::shared_ptr<const FileOptions> params);

}  // namespace orvik::targets
