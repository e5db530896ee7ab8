// The live settings that `status` reports and `set_inject_mode` changes, behind their lock.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "korin/protocol/status.hpp"

namespace korin::daemon {

using protocol::RuntimeConfig;

// A reader-writer lock over a value that remembers a writer that failed while holding it
// ("poisoned"): the value may be half-changed, so later users are told and decide.
template <typename T>
class PoisonRwLock {
 public:
  explicit PoisonRwLock(T value) : value_(std::move(value)) {}
  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  // fn(const T&) under the read lock; none when poisoned.
  template <typename F>
  auto read(F&& fn) const -> std::optional<std::invoke_result_t<F, const T&>> {
    std::shared_lock guard(mutex_);
    if (poisoned_) return std::nullopt;
    return std::forward<F>(fn)(value_);
  }

  // fn(T&) under the write lock; false when poisoned. An exception leaving fn poisons the
  // lock and goes on to the caller.
  template <typename F>
  bool write(F&& fn) {
    std::unique_lock guard(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace korin::daemon
