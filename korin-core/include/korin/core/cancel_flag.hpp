// A flag one side sets to tell a blocking call that its caller has given up on it.
#pragma once

#include <atomic>
#include <memory>

namespace korin {

// Set once by whoever gives up; the call only reads it. A null flag is never set.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool cancel_requested(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

}  // namespace korin
