// The polish and translate interface every polish back-end implements.
#pragma once

#include <memory>

#include "korin/core/pipeline_error.hpp"
#include "korin/core/records.hpp"

namespace korin::polish {

// Both calls block their caller until the back-end answers; a caller with a budget runs them
// on the blocking pool and stops waiting.
class Polisher {
 public:
  virtual ~Polisher() = default;
  virtual PipelineResult<PolishedTranscript> polish(const Transcript& transcript) = 0;
  virtual PipelineResult<PolishedTranscript> translate(const Transcript& transcript) = 0;
};

using SharedPolisher = std::shared_ptr<Polisher>;

}  // namespace korin::polish
