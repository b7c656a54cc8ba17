// A mutex that owns its data and remembers a holder that failed while holding
// it ("poisoned"), so each user can decide what a poisoned lock means for it.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <typename T>
class Mutex {
 public:
  // Holds the lock until destroyed. Destroyed during stack unwinding (the
  // holder threw), it marks the mutex poisoned.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    // True when an earlier holder failed while holding the lock. The data is
    // still reachable; the caller decides whether to use it.
    bool poisoned() const { return owner_->poisoned_; }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    int exceptions_;
  };

  Mutex() = default;
  template <typename... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : data_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  // The lock when it is free now, nullopt when another holder has it.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  // Marks the mutex poisoned, as a failed holder would. For tests and for
  // code that detects a broken invariant without throwing.
  void poison() {
    std::lock_guard<std::mutex> hold(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T data_{};
};

// A lock with no data of its own (the event log's shared lock).
struct Empty {};
using PlainMutex = Mutex<Empty>;

}  // namespace base
