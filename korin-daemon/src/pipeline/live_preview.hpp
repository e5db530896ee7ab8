// The live preview: while a recording is open, korin-partial-stt re-transcribes the open
// window of the capture on the engine's preview state and prints the text as partial
// transcript lines. It never influences the final transcript.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korin/audio/speech_gate.hpp"
#include "korin/core/channel.hpp"
#include "korin/core/error.hpp"
#include "korin/core/sample_rate.hpp"
#include "korin/stt/engine.hpp"
#include "pipeline/level_meter.hpp"
#include "pipeline/recovery_ladder.hpp"

namespace korin::daemon {

inline constexpr std::uint64_t kPreviewWindowSamples = 12 * kSttSampleRate;  // 12 s
inline constexpr std::uint64_t kPreviewMinSamples = kSttSampleRate;          // 1 s
inline constexpr std::chrono::milliseconds kPreviewFirstWait{250};
inline constexpr std::chrono::milliseconds kPreviewWait{600};
inline constexpr std::chrono::milliseconds kPreviewSlowPass{3000};
inline constexpr std::chrono::milliseconds kPreviewLongestWait{5000};

// The cancel flag of the preview pass in progress, so the controller can cut it short.
struct PassSlot {
  std::mutex mutex;
  std::optional<stt::CancelFlag> flag;
};
using SharedPassSlot = std::shared_ptr<PassSlot>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct LivePreview {
  Receiver<StopMessage> stop_rx;
  SharedFlag active;  // the controller sets it false at the end of the recording
  audio::SpeechGate gate;
  SharedPassSlot pass_slot;
  SharedTranscriber engine;
  // The regular waits; tests shorten them.
  std::chrono::milliseconds first_wait = kPreviewFirstWait;
  std::chrono::milliseconds wait = kPreviewWait;
};

// What the controller keeps of a running preview; the thread itself is detached.
struct LivePreviewHandle {
  Sender<StopMessage> stop;
  SharedPassSlot pass_slot;
  SharedFlag running;
};

// The text state of the preview across passes: the closed windows, the best text of the
// open one and the last line printed.
struct PreviewText {
  std::uint64_t window_start = 0;
  std::string committed;
  std::string window_text;
  std::string last_printed;

  // Folds in the text of a successful pass over `window_len` samples; gives the text of a
  // partial line when one is due. Within a window the shown text never shrinks.
  std::optional<std::string> on_pass(std::string_view text, std::uint64_t window_len);
};

// The wait after a successful pass that took `elapsed`.
std::chrono::milliseconds preview_wait_after(std::chrono::milliseconds elapsed);

// The thread body of korin-partial-stt.
void partial_stt_main(LivePreview preview);

// Starts korin-partial-stt over `gate`; the error is the text that stops the worker.
Result<LivePreviewHandle> spawn_live_preview(audio::SpeechGate gate, SharedTranscriber engine);

// Ends the preview without waiting: marks it inactive and cancels its pass under the slot's
// lock, then sends the stop message.
void stop_live_preview(LivePreviewHandle& handle);

}  // namespace korin::daemon
