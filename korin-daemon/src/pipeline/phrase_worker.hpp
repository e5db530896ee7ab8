// The phrase worker of a streaming session: korin-phrase-worker transcribes each queued
// phrase, optionally polishes it and delivers it at once; the final phrase goes to the
// clipboard only. A phrase no window took stays on the clipboard, joined by every later one
// not taken either. When the queue closes it reports whether every phrase went through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korin/core/channel.hpp"
#include "korin/core/sample_rate.hpp"
#include "korin/inject/inject_mode.hpp"
#include "korin/inject/injector.hpp"
#include "pipeline/phrase_detector.hpp"
#include "pipeline/recovery_ladder.hpp"
#include "pipeline/run_polisher.hpp"
#include "runtime/runtime.hpp"
#include "state/run_fence.hpp"

namespace korin::daemon {

inline constexpr std::size_t kPhraseRetrySamples = 15 * kSttSampleRate;  // failed audio carried forward

// The end of a phrase stream is reached once: by the phrase worker when its queue closes, or by
// the session when it settles without waiting for the worker any longer. A worker that gets
// there after that was given up on: the clipboard saved at the press is stale by then.
class StreamEnd {
 public:
  // True for the first of the two only.
  bool reach() { return !reached_.exchange(true); }

 private:
  std::atomic<bool> reached_{false};
};

struct PhraseWorker {
  PhraseReceiver phrases;
  Sender<bool> done;  // one message: true when the stream went through cleanly
  SharedTranscriber engine;
  RunFence fence;
  std::shared_ptr<std::atomic<bool>> released;  // set by the controller at the release
  std::shared_ptr<inject::Injector> injector;   // none: nothing is delivered
  inject::InjectMode mode = inject::InjectMode::ClipboardPaste;
  std::optional<LabeledPolisher> polisher;
  std::chrono::milliseconds polish_budget{0};
  std::chrono::milliseconds inject_budget{0};
  // Put back at the end, unless the final phrase or a phrase no window took stays there, or
  // the session was settled without this worker.
  std::optional<inject::ClipboardSnapshot> clipboard_snapshot;
  std::shared_ptr<StreamEnd> end = std::make_shared<StreamEnd>();  // shared with the session
  bool emit_transcripts = false;
  Runtime* runtime = nullptr;  // runs the polish call
};

// Keeps the newest `kPhraseRetrySamples` of `samples`; gives the milliseconds dropped (0: none).
std::uint64_t cap_retry_audio(std::vector<float>& samples);

// The thread body of korin-phrase-worker.
void phrase_worker_main(PhraseWorker worker);

}  // namespace korin::daemon
