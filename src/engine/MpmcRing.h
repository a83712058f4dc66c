// A bounded lock-free ring for many producers and many consumers, used by
// the record pool and by the engine and host queues. Each cell carries a
// sequence number that says whose turn it is (a producer's for position p
// when it equals p, a consumer's when it equals p + 1), so push and pop each
// cost one compare-and-swap and never wait for one another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace orvik::detail {

template <typename T>
class MpmcRing {
 public:
  // `n` cells, any size from 2 (with one cell, a full cell and the next
  // empty one would carry the same sequence number).
  explicit MpmcRing(std::size_t n) : n_(n < 2 ? 2 : n), cells_(new Cell[n_]) {
    for (std::size_t i = 0; i < n_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  MpmcRing(const MpmcRing&) = delete;
  MpmcRing& operator=(const MpmcRing&) = delete;

  // False when full. A cell whose pop is still in progress (the consumer
  // has claimed it but not yet handed it back) is not a full ring: the push
  // waits the few instructions until the cell is free.
  bool TryPush(T v) noexcept {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (unsigned round = 0;; ++round) {
      Cell& c = cells_[pos % n_];
      const std::size_t s = c.seq.load(std::memory_order_acquire);
      const auto d = static_cast<std::intptr_t>(s - pos);
      if (d == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.val.store(v, std::memory_order_relaxed);
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (d < 0) {
        // The cell still holds the value pushed one lap ago. Full only if
        // no consumer has claimed that position yet.
        if (head_.load(std::memory_order_acquire) + n_ <= pos) return false;
        if (round >= spinRounds) std::this_thread::yield();
        pos = tail_.load(std::memory_order_relaxed);
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // False when empty. A push still in progress on the cell counts as empty;
  // that producer wakes any sleeping consumer after it completes.
  bool TryPop(T& out) noexcept {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % n_];
      const std::size_t s = c.seq.load(std::memory_order_acquire);
      const auto d = static_cast<std::intptr_t>(s - (pos + 1));
      if (d == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = c.val.load(std::memory_order_relaxed);
          c.seq.store(pos + n_, std::memory_order_release);
          return true;
        }
      } else if (d < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // The value `k` positions past the head when its cell is filled, else
  // T{}: a hint only (for prefetching), since a consumer may take it and a
  // producer refill the cell meanwhile. Never dereference what it returns.
  T Peek(std::size_t k) const noexcept {
    const std::size_t pos = head_.load(std::memory_order_relaxed) + k;
    const Cell& c = cells_[pos % n_];
    if (c.seq.load(std::memory_order_acquire) != pos + 1) return T{};
    return c.val.load(std::memory_order_relaxed);
  }

  // Positions claimed by producers and not yet by consumers; a snapshot.
  std::size_t Size() const noexcept {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    return t > h ? t - h : 0;
  }
  std::size_t Cells() const noexcept { return n_; }

 private:
  // Rounds of re-reading a cell whose pop is in progress before yielding
  // the CPU to the consumer that holds it (it may have been preempted).
  static constexpr unsigned spinRounds = 64;
  struct Cell {
    std::atomic<std::size_t> seq;
    // Atomic only so that Peek may read it while a consumer takes it; the
    // sequence number orders it.
    std::atomic<T> val{};
  };
  const std::size_t n_;
  std::unique_ptr<Cell[]> cells_;
  // Apart, so producers and consumers do not share a cache line.
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace orvik::detail
