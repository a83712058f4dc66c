// The identity of a logging thread (its id and name), read once per thread
// and shared with the engine worker through each of the thread's rings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orvik::detail {

class ThreadIdentity {
 public:
  // The calling thread's; null when none can be made (no memory, or the
  // thread is ending).
  static ThreadIdentity* Current() noexcept;
  static std::shared_ptr<ThreadIdentity> CurrentShared() noexcept;

  ThreadIdentity(std::int64_t id, std::string name) : id_(id), name_(std::move(name)) {}

  std::int64_t Id() const noexcept { return id_; }
  // Moves on every rename.
  std::uint32_t Version() const noexcept { return version_.load(std::memory_order_acquire); }
  void CopyName(std::string& out) const;
  // The name, read by the thread itself (the only one that writes it).
  const std::string& OwnName() const noexcept { return name_; }
  // By the thread itself.
  void Rename(std::string_view name);

 private:
  const std::int64_t id_;
  mutable std::mutex mu_;
  std::string name_;  // under mu_
  std::atomic<std::uint32_t> version_{0};
};

// A reader's copy of a thread's identity (the engine worker keeps one per
// ring): the name is copied again only after a rename.
struct ThreadSeen {
  explicit ThreadSeen(std::shared_ptr<ThreadIdentity> of) noexcept : who(std::move(of)) {}

  std::shared_ptr<ThreadIdentity> who;
  std::uint32_t version = ~std::uint32_t{0};
  std::string name;

  void Fill(std::int64_t& id, std::string& nameOut) {
    if (who == nullptr) {
      id = 0;
      nameOut.clear();
      return;
    }
    const std::uint32_t v = who->Version();
    if (v != version) {
      who->CopyName(name);
      version = v;
    }
    id = who->Id();
    nameOut.assign(name);
  }
};

}  // namespace orvik::detail
