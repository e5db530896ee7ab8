// The polish and translate interface every polish back-end implements.
#pragma once

#include <memory>

#include "korin/core/cancel_flag.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/core/transcript.hpp"

namespace korin::polish {

// Both calls block their caller until the back-end answers; a caller with a budget runs them
// on the blocking pool and stops waiting. Such a caller sets `abandoned` when it stops
// waiting, so a back-end that holds a shared resource for the call can let go of it early;
// a back-end may also ignore the flag. Null: the call is never abandoned.
class Polisher {
 public:
  virtual ~Polisher() = default;
  virtual PipelineResult<PolishedTranscript> polish(const Transcript& transcript, const CancelFlag& abandoned) = 0;
  virtual PipelineResult<PolishedTranscript> translate(const Transcript& transcript, const CancelFlag& abandoned) = 0;
};

using SharedPolisher = std::shared_ptr<Polisher>;

}  // namespace korin::polish
