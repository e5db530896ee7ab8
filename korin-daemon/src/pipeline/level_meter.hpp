// The per-session level meter: a level line every 150 ms, and the auto-stop at the maximum
// duration or, when a silence limit is set, after that many silent windows.
#pragma once

#include <chrono>
#include <cstdint>

#include "korin/audio/speech_gate.hpp"
#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/channel.hpp"
#include "state/worker_command.hpp"

namespace korin::daemon {

struct StopMessage {};

struct LevelMeter {
  Receiver<StopMessage> stop_rx;
  WorkerCommandSender command_tx;
  std::chrono::seconds max_duration{0};
  audio::SpeechGate gate;
  std::uint64_t vad_silence_secs = 0;  // 0: no silence auto-stop
  HotkeyKind which = HotkeyKind::Quick;
};

inline constexpr std::chrono::milliseconds kLevelTick{150};

// Consecutive silent windows that end a recording: floor(secs × 1000 / 150), at least 1.
std::uint32_t silence_window_limit(std::uint64_t vad_silence_secs);

// The thread body of korin-level-emitter.
void level_emitter_main(LevelMeter meter);

}  // namespace korin::daemon
