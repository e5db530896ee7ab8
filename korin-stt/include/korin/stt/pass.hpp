// What every transcription pass is given besides its audio: its mode and a flag to cancel it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "korin/core/cancel_flag.hpp"

namespace korin::stt {

// Set once by whoever cancels; the engine only reads it. A null flag cannot be cancelled.
using CancelFlag = korin::CancelFlag;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

enum class TranscribeMode : std::uint8_t { Final = 0, Preview = 1, Phrase = 2 };

// "final", "preview", "phrase".
constexpr std::string_view mode_name(TranscribeMode mode) {
  switch (mode) {
    case TranscribeMode::Final:
      return "final";
    case TranscribeMode::Preview:
      return "preview";
    case TranscribeMode::Phrase:
      return "phrase";
  }
  return "final";
}

}  // namespace korin::stt
