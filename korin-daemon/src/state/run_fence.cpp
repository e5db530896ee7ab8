/*
 * Creates and raises a run's three flags; fencing again changes nothing, as each is already true.
 */
#include "state/run_fence.hpp"

namespace korin::daemon {

RunFence RunFence::make() { return RunFence{stt::new_cancel_flag(), stt::new_cancel_flag(), stt::new_cancel_flag()}; }

void RunFence::fence() const {
  stt_cancel->exchange(true);
  inject_cancel->exchange(true);
  fenced->exchange(true);
}

}  // namespace korin::daemon
