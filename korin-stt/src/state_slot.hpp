// One decoding state and its hold on the context it was made from.
#pragma once

#include <whisper.h>

#include <memory>
#include <string_view>

#include "korin/core/pipeline_error.hpp"

namespace korin::stt {

// whisper.cpp reports both a null context and a null state with this one sentence.
inline constexpr std::string_view kInitFailed = "failed to create a new whisper context";

struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// whisper_init_state, with what it throws through its C interface (std::bad_alloc) taken as
// a failure: a null state.
whisper_state* new_whisper_state(whisper_context* ctx);

using StateMaker = whisper_state* (*)(whisper_context*);

struct Slot {
  std::shared_ptr<whisper_context> context;  // declared first: the state goes before its reference
  std::unique_ptr<whisper_state, StateFree> state;

  // A new state in place of the old one, which is freed only once the new one exists; on
  // failure the slot keeps what it had.
  PipelineResult<void> renew(const std::shared_ptr<whisper_context>& ctx, StateMaker make = new_whisper_state);
  // The slot's state, made now when it has none yet.
  PipelineResult<whisper_state*> ensure(const std::shared_ptr<whisper_context>& ctx,
                                        StateMaker make = new_whisper_state);
};

}  // namespace korin::stt
