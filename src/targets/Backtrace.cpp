#include "orvik/targets/Backtrace.h"

#include "RecAccess.h"
#include "engine/Core.h"
#include "orvik/DefaultFormatter.h"
#include "orvik/LogRec.h"

namespace orvik::targets {

using detail::RecAccess;

Backtrace::Backtrace(std::shared_ptr<Target> inner, BacktraceOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {
  if (options_.formatter == nullptr) options_.formatter = std::make_shared<DefaultFormatter>();
}

Backtrace::~Backtrace() = default;

Error Backtrace::Init() {
  if (inner_ == nullptr) return Error::New("backtrace: no inner target");
  return inner_->Init();
}

Error Backtrace::InitAfterFork() {
  if (inner_ == nullptr) return Error::New("backtrace: no inner target");
  count_ = 0;
  head_ = 0;
  for (auto* c : {&stored_, &written_, &overwritten_, &kept_, &triggers_}) {
    c->store(0, std::memory_order_relaxed);
  }
  return inner_->InitAfterFork();
}

IOResult Backtrace::Write(std::string_view bytes, const LogRec& rec) {
  if (rec.Level().ID > options_.trigger.ID) {
    stored_.fetch_add(1, std::memory_order_relaxed);
    if (Error e = keep(rec)) {
      // Counted as taken in and lost at once, so the counts still add up.
      overwritten_.fetch_add(1, std::memory_order_relaxed);
      return {0, e};
    }
    return {bytes.size(), {}};
  }
  Error first = dump();
  triggers_.fetch_add(1, std::memory_order_relaxed);
  IOResult r;
  try {
    r = inner_->Write(bytes, rec);
  } catch (...) {
    r = {0, Error::New(detail::CaughtText())};
  }
  if (!r.err && first) r.err = std::move(first);
  return r;
}

Error Backtrace::keep(const LogRec& rec) {
  const std::size_t cap = options_.capacity;
  if (cap == 0) {
    overwritten_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  LogRec* slot = nullptr;
  try {
    if (count_ < cap) {
      const std::size_t at = (head_ + count_) % cap;
      // The ring grows in order while it is filled for the first time, and
      // `head_` goes back to 0 whenever it is emptied: a new slot is always
      // the next one.
      if (at == ring_.size()) ring_.push_back(std::make_unique<LogRec>());
      slot = ring_[at].get();
      ++count_;
      kept_.fetch_add(1, std::memory_order_relaxed);
    } else {
      slot = ring_[head_].get();
      head_ = (head_ + 1) % cap;
      overwritten_.fetch_add(1, std::memory_order_relaxed);
    }
    RecAccess::time(*slot) = rec.Time();
    RecAccess::level(*slot) = rec.Level();
    RecAccess::msg(*slot).assign(rec.Msg());
    RecAccess::where(*slot) = rec.Location();
    RecAccess::caller(*slot).assign(rec.Caller());
    // For its name (the engine keeps names for its life).
    RecAccess::logger(*slot) = rec.Logger();
    RecAccess::threadID(*slot) = rec.ThreadID();
    RecAccess::threadName(*slot).assign(rec.ThreadName());
    const auto& frames = rec.StackFrames();
    RecAccess::frames(*slot).assign(frames.begin(), frames.end());
    const Field mark[] = {orvik::Bool(options_.markKey, true)};
    OwnedFields& owned = RecAccess::fields(*slot);
    owned.Assign(rec.Fields(), options_.markKey.empty() ? std::span<const Field>() : mark);
    const auto own = owned.Fields();
    RecAccess::fieldsAll(*slot).assign(own.begin(), own.end());
    return {};
  } catch (...) {
    // A copy that failed half way (a value whose copy throws) would show
    // mixed texts: the slot leaves the ring instead. It is the newest
    // position, so with one fewer kept it is the next one to be filled
    // (after an overwrite the oldest record it held stays counted as
    // overwritten).
    if (slot != nullptr) {
      RecAccess::fields(*slot).Clear();
      RecAccess::fieldsAll(*slot).clear();
      --count_;
      kept_.fetch_sub(1, std::memory_order_relaxed);
    }
    return Error::New("backtrace: record not kept: " + detail::CaughtText());
  }
}

Error Backtrace::dump() {
  Error first;
  for (std::size_t i = 0; i < count_; ++i) {
    const LogRec& kept = *ring_[(head_ + i) % options_.capacity];
    buf_.Reset();
    Error e;
    try {
      e = options_.formatter->Format(kept, kept.Level(), buf_);
      if (!e) e = inner_->Write(buf_.Unread(), kept).err;
    } catch (...) {
      e = Error::New(detail::CaughtText());
    }
    written_.fetch_add(1, std::memory_order_relaxed);
    kept_.fetch_sub(1, std::memory_order_relaxed);
    if (e && !first) first = std::move(e);
  }
  clear();
  return first;
}

void Backtrace::clear() noexcept {
  count_ = 0;
  head_ = 0;
  // Large buffers are not kept for the next dump.
  if (buf_.Capacity() > 64 * 1024) buf_ = Buffer();
}

Error Backtrace::Flush() {
  Error first;
  if (options_.dumpOnFlush) first = dump();
  Error e;
  try {
    e = inner_->Flush();
  } catch (...) {
    e = Error::New(detail::CaughtText());
  }
  return first ? first : e;
}

Error Backtrace::Shutdown() {
  // The ring is left as it is: a Write still running when the engine's
  // deadline passed may be using it.
  return inner_ == nullptr ? Error() : inner_->Shutdown();
}

BacktraceCounters Backtrace::Counters() const noexcept {
  BacktraceCounters c;
  c.stored = stored_.load(std::memory_order_relaxed);
  c.written = written_.load(std::memory_order_relaxed);
  c.overwritten = overwritten_.load(std::memory_order_relaxed);
  c.kept = kept_.load(std::memory_order_relaxed);
  c.triggers = triggers_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace orvik::targets
