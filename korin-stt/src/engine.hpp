// The Whisper speech-to-text engine as this library's own files see it: its load with another way
// of making decoding states, for tests that make the states fail.
#pragma once

#include <memory>

#include "korin/core/pipeline_error.hpp"
#include "korin/stt/engine.hpp"
#include "state_slot.hpp"

namespace korin::stt {

// load_whisper_engine with every state of the engine made by `make_state`.
PipelineResult<std::shared_ptr<SttEngine>> load_whisper_engine(SttConfig config, StateMaker make_state);

}  // namespace korin::stt
