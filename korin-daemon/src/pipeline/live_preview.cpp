/*
 * Transcribes the open window of a recording again and again and prints the growing text. Each
 * turn of partial_stt_main waits, reads the samples from window_start on, runs one cancellable
 * pass and folds its text into PreviewText, which closes the window once it is full. The
 * controller shares the active flag and the pass slot with the thread; it clears the one and
 * cancels through the other under the slot's mutex, so no pass can slip in between uncancelled.
 */
#include "pipeline/live_preview.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korin/core/log.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout_lines.hpp"
#include "korin/core/telemetry.hpp"
#include "korin/core/text.hpp"
#include "pipeline/session_thread.hpp"

namespace korin::daemon {

using Clock = std::chrono::steady_clock;

// Within a window only a longer text, counted in bytes, replaces the kept one: after "send the
// report", a pass that yields "send the" changes nothing.
std::optional<std::string> PreviewText::on_pass(std::string_view text, std::uint64_t window_len) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.size() > window_text.size()) window_text = std::string(trimmed);
  std::string shown;
  // Only a pass over exactly 12 s closes the window, committing its best text and moving the start
  // 12 s on. A shorter pass joins the open text to a copy, because a later pass may still replace
  // it.
  if (window_len == kPreviewWindowSamples) {
    append_phrase_text(committed, window_text);
    window_start =
        window_start > UINT64_MAX - kPreviewWindowSamples ? UINT64_MAX : window_start + kPreviewWindowSamples;
    window_text.clear();
    shown = committed;
  } else {
    shown = committed;
    append_phrase_text(shown, window_text);
  }
  if (shown.empty() || shown == last_printed) return std::nullopt;
  last_printed = shown;
  return shown;
}

// A pass of 2 s is followed by the regular 600 ms, one of 3.5 s by 3.5 s, and one of 8 s by the
// cap of 5 s.
std::chrono::milliseconds preview_wait_after(std::chrono::milliseconds elapsed) {
  return elapsed > kPreviewSlowPass ? std::min(elapsed, kPreviewLongestWait) : kPreviewWait;
}

namespace {

enum class Waited { Stop, Go };

Waited wait_turn(LivePreview& p, std::chrono::milliseconds wait) {
  auto msg = p.stop_rx.recv_for(wait);
  // A timeout is the normal way on. The flag is read then too, because the controller clears it
  // before it sends the message.
  if (msg || msg.error() == RecvError::Disconnected) return Waited::Stop;
  return p.active->load() ? Waited::Go : Waited::Stop;
}

void emit_preview_record(std::string_view outcome, std::string_view reason) {
  emit_action_effect("preview-transcribe", "live-transcript-updated", outcome, reason);
}

}  // namespace

void partial_stt_main(LivePreview p) {
  PreviewText text;
  std::uint8_t failures = 0;
  bool degraded_announced = false;
  auto wait = p.first_wait;

  while (true) {
    if (wait_turn(p, wait) == Waited::Stop) return;

    audio::Samples16k window = audio::window_16k(p.gate, text.window_start, kPreviewWindowSamples);
    // Both the whole capture and the part past window_start must reach 1 s: once the first window
    // closes at 12 s, the next pass waits for 13 s. Comparing before subtracting keeps the
    // unsigned difference from wrapping.
    while (window.total < kPreviewMinSamples ||
           (window.total > text.window_start ? window.total - text.window_start : 0) < kPreviewMinSamples) {
      window = {};
      if (wait_turn(p, p.wait) == Waited::Stop) return;
      window = audio::window_16k(p.gate, text.window_start, kPreviewWindowSamples);
    }
    const std::uint64_t available = window.total;

    const auto start = Clock::now();
    stt::CancelFlag flag = stt::new_cancel_flag();
    {
      std::lock_guard guard(p.pass_slot->mutex);
      p.pass_slot->flag = flag;
      // Checked under the slot's lock, which the controller holds while it ends the preview.
      if (!p.active->load()) flag->store(true);
    }
    auto result = stt::transcribe_partial(*p.engine, window.samples, flag);
    {
      // Emptied so that a later stop finds no finished pass; the local flag still tells whether
      // this one was cancelled.
      std::lock_guard guard(p.pass_slot->mutex);
      p.pass_slot->flag.reset();
    }

    if (result) {
      // The recording may have ended during the pass, and its text must not be printed after that.
      if (!p.active->load() || flag->load()) return;
      failures = 0;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      wait = elapsed > kPreviewSlowPass ? preview_wait_after(elapsed) : p.wait;
      out::evt::preview_ok(available);
      if (degraded_announced) emit_preview_record("succeeded", "none");
      if (elapsed > kPreviewSlowPass) {
        log::warn("daemon.timing", "stage exceeded budget",
                  {{"stage", "partial_stt"},
                   {"elapsed_ms", std::to_string(elapsed.count())},
                   {"budget_ms", std::to_string(kPreviewSlowPass.count())}});
      }
      if (auto line = text.on_pass(result->text, window.samples.size())) out::partial(*line);
      degraded_announced = false;
      continue;
    }

    wait = p.wait;
    // A cancelled pass does not count as a failure and leaves the engine state alone; the next
    // wait sees the cleared active flag and ends the thread.
    if (stt::is_cancellation(result.error())) continue;

    failures = failures == 255 ? 255 : static_cast<std::uint8_t>(failures + 1);
    const std::string error = result.error().text();
    log::warn("stt.diagnostic", "bounded preview inference failed",
              {{"mode", "preview"},
               {"backend", "cpu"},
               {"total_samples", std::to_string(available)},
               {"chunk_start", std::to_string(text.window_start)},
               {"chunk_samples", std::to_string(window.samples.size())},
               {"consecutive_failures", std::to_string(failures)},
               {"error", error}});
    if (auto reset = stt::reset_state_locked(*p.engine, stt::TranscribeMode::Preview); !reset) {
      err_line(fmt::format("preview backend rebuild failed: {}", reset.error().text()));
    }
    // Announced at the second failure in a row and not again until a pass succeeds. A failure
    // leaves the preview text and window_start as they were, so the same window is tried again.
    if (failures >= 2 && !degraded_announced) {
      out::evt::preview_degraded(available);
      err_line(fmt::format("live preview is catching up after repeated inference failure: {}", error));
      degraded_announced = true;
      emit_preview_record("degraded", "native-inference-failed");
    }
  }
}

Result<LivePreviewHandle> spawn_live_preview(audio::SpeechGate gate, SharedTranscriber engine) {
  auto [stop_tx, stop_rx] = channel<StopMessage>();
  LivePreviewHandle handle{std::move(stop_tx), std::make_shared<PassSlot>(), std::make_shared<std::atomic<bool>>(true)};
  LivePreview preview{std::move(stop_rx), handle.running, std::move(gate), handle.pass_slot, std::move(engine)};
  auto spawned =
      spawn_session_thread("korin-partial-stt", "spawn partial-transcriber thread",
                           [preview = std::move(preview)]() mutable { partial_stt_main(std::move(preview)); });
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return handle;
}

void stop_live_preview(LivePreviewHandle& handle) {
  {
    std::lock_guard guard(handle.pass_slot->mutex);
    handle.running->store(false);
    if (handle.pass_slot->flag && *handle.pass_slot->flag) (*handle.pass_slot->flag)->store(true);
  }
  // Wakes a thread that is waiting between passes, which the cancel flag alone would not do.
  handle.stop.send(StopMessage{});
  handle.stop = {};
}

}  // namespace korin::daemon
