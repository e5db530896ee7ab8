// The streaming steps of a recording session (--stream-phrases): at the press the phrase
// detector and phrase worker start; at the release the worker lets them deliver the last
// phrase, waits for their report within a limit and settles the session itself.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "korin/audio/capture.hpp"
#include "korin/audio/speech_gate.hpp"
#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/channel.hpp"
#include "korin/core/error.hpp"
#include "pipeline/level_meter.hpp"
#include "pipeline/phrase_worker.hpp"
#include "pipeline/recovery_records.hpp"
#include "pipeline/run_polisher.hpp"
#include "pipeline/settle.hpp"
#include "pipeline/worker_setup.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon {

inline constexpr std::chrono::milliseconds kFlushWait{30'000};
inline constexpr std::chrono::milliseconds kFlushWaitAfterFence{5'000};

// What the worker keeps of a streaming session until its end.
struct StreamingSession {
  Sender<StopMessage> detector_stop;
  Receiver<bool> flush_report;
  std::shared_ptr<std::atomic<bool>> released;
  RunFence fence;
  std::shared_ptr<StreamEnd> end = std::make_shared<StreamEnd>();  // shared with the phrase worker
};

// The phrase polisher of a session: none when the session polishes nothing, else the
// polisher or its initialisation error text.
std::optional<PolisherInit> choose_phrase_polisher(const DictationWorkerSetup& setup, HotkeyKind hotkey);

// The streaming start, after the level meter: polisher, clipboard snapshot, fence, the two
// phrase threads, then `busy` set. The error is the text with which the worker stops.
Result<StreamingSession> start_streaming(const DictationWorkerSetup& setup, HotkeyKind hotkey, inject::InjectMode mode,
                                         audio::SpeechGate gate, const BusyFlag& busy);

struct FlushWaits {
  std::chrono::milliseconds flush = kFlushWait;
  std::chrono::milliseconds after_fence = kFlushWaitAfterFence;
};

// The release: the flushing line, the final cut, and the wait for the phrase worker's
// report, fencing it when it overruns. Gives whether every phrase was delivered cleanly.
bool flush_streaming(StreamingSession& session, HotkeyKind hotkey, std::chrono::steady_clock::duration elapsed,
                     IpcContext& context, FlushWaits waits = {});

// How the capture ended, for the settling of a streaming session.
struct StreamingStop {
  PipelineResult<void> captured;            // the device's close at the release
  std::optional<SpoolRecord> incremental;   // the spool writer's record
  bool recovery = false;                    // a recovery store exists
  std::optional<SpoolRecord> unfinished{};  // a failed spool writer's file: removed with the record
};

// After the flush: the capture-stop record, the recovery record cleared or
// kept, the fence slot and `busy` cleared, the timing line and the settled event.
void settle_streaming(StreamingSession session, HotkeyKind hotkey, std::chrono::steady_clock::duration elapsed,
                      bool flush_ok, StreamingStop stop, IpcContext& context, const BusyFlag& busy);

}  // namespace korin::daemon
