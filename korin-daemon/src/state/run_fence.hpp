// The cancel flags of the dictation run in flight.
#pragma once

#include <atomic>
#include <memory>

#include "korin/stt/engine.hpp"

namespace korin::daemon {

// Copies share the three flags. A flag only ever goes from false to true.
struct RunFence {
  stt::CancelFlag fenced;         // tested by the run between its stages
  stt::CancelFlag stt_cancel;     // handed to the transcription passes
  stt::CancelFlag inject_cancel;  // handed to the injection

  // Three fresh flags, all false.
  static RunFence make();

  // Sets stt_cancel, inject_cancel, then fenced: a run that sees `fenced` also sees the
  // cancel flags (sequentially consistent exchanges).
  void fence() const;
  bool is_fenced() const { return fenced->load(); }
};

}  // namespace korin::daemon
