/*
 * Makes whisper states and keeps one per slot, either replaced on request or made at first use
 * through the same path.
 */
#include "state_slot.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "korin/core/log.hpp"

namespace korin::stt {

whisper_state* new_whisper_state(whisper_context* ctx) {
  try {
    return whisper_init_state(ctx);
  } catch (const std::exception& e) {
    log::debug("stt", fmt::format("whisper_init_state threw: {}", e.what()));
    return nullptr;
  }
}

PipelineResult<void> Slot::renew(const std::shared_ptr<whisper_context>& ctx, StateMaker make) {
  whisper_state* fresh = make(ctx.get());
  if (fresh == nullptr) return std::unexpected(PipelineError::stt("create_state", std::string(kInitFailed)));
  // The old state is freed while the slot still holds its context; the next line may drop the last
  // reference to it.
  state.reset(fresh);
  context = ctx;
  return {};
}

PipelineResult<whisper_state*> Slot::ensure(const std::shared_ptr<whisper_context>& ctx, StateMaker make) {
  // An existing state is returned as it is, whatever ctx is passed.
  if (!state) {
    if (auto made = renew(ctx, make); !made) return std::unexpected(std::move(made.error()));
  }
  return state.get();
}

}  // namespace korin::stt
