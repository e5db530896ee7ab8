/*
 * Starts, flushes and settles a dictation whose phrases are delivered while recording goes on.
 * start_streaming links two detached threads by channels: the detector sends phrases to the
 * worker, and the worker reports the end of the flush to the session. The calls belong in the
 * order start_streaming, flush_streaming, settle_streaming, and the flush result decides whether
 * recovery records are removed or kept. The busy flag is set once both threads run and cleared
 * when the session is settled.
 */
#include "pipeline/streaming_session.hpp"

#include <fmt/format.h>

#include "korin/core/log.hpp"
#include "korin/core/polish_templates.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/stdout_lines.hpp"
#include "korin/core/telemetry.hpp"
#include "pipeline/phrase_detector.hpp"
#include "pipeline/phrase_worker.hpp"
#include "pipeline/session_thread.hpp"

namespace korin::daemon {

using Clock = std::chrono::steady_clock;

std::optional<PolisherInit> choose_phrase_polisher(const DictationWorkerSetup& s, HotkeyKind hotkey) {
  const PolishTemplate& tmpl = template_or_default(s.settings.polish_template);
  // The no_polish setting counts for the Quick hotkey alone, while the no-polish template switches
  // polishing off for every hotkey.
  if ((hotkey == HotkeyKind::Quick && s.settings.no_polish) || tmpl.id == kNoPolishTemplateId) return std::nullopt;
  if (s.settings.polish_backend == polish::BackendKind::Embedded) {
    // A missing warm polisher comes back as an error inside a filled optional, which keeps it
    // distinct from the empty optional of a session that wants no polishing.
    return require_warm_polisher(s.warm_polisher, kNoWarmPolisherForPhrases);
  }
  return build_polisher(s.settings.polish_endpoint, s.settings.polish_model, tmpl.system_prompt,
                        s.settings.stage_timeouts.polish);
}

Result<StreamingSession> start_streaming(const DictationWorkerSetup& s, HotkeyKind hotkey, inject::InjectMode mode,
                                         audio::SpeechGate gate, const BusyFlag& busy) {
  std::optional<LabeledPolisher> polisher;
  if (auto chosen = choose_phrase_polisher(s, hotkey)) {
    // The outer optional tells whether polishing is wanted, the inner result whether its setup
    // worked. A failed setup leaves `polisher` empty and the session goes on with raw text.
    if (*chosen) {
      polisher = std::move(**chosen);
    } else {
      err_line(fmt::format("⚠  phrase polish init failed ({}) — streaming raw STT", chosen->error().text()));
    }
  }

  std::optional<inject::ClipboardSnapshot> snapshot;
  // Only pasting goes through the clipboard, so other modes take no snapshot. A failed capture is
  // logged and the session starts without one.
  if (s.injector && mode == inject::InjectMode::ClipboardPaste) {
    if (auto taken = s.injector->snapshot_clipboard()) {
      snapshot = std::move(*taken);
    } else {
      log::error("inject", fmt::format("streaming clipboard capture failed: {}", taken.error().text()));
    }
  }

  auto [stop_tx, stop_rx] = channel<StopMessage>();
  auto [phrase_tx, phrase_rx] = channel<Phrase>();
  auto [done_tx, done_rx] = channel<bool>();
  RunFence fence = RunFence::make();
  // Installed before either thread starts, so that fencing through the context, as flush_streaming
  // does on an overrun, finds this session's fence from the first phrase on.
  install_run_fence(*s.context, fence);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<StreamEnd>();

  PhraseWorker worker{std::move(phrase_rx),
                      std::move(done_tx),
                      s.engine,
                      fence,
                      released,
                      s.injector,
                      mode,
                      std::move(polisher),
                      s.settings.stage_timeouts.polish,
                      s.settings.stage_timeouts.inject,
                      std::move(snapshot),
                      end,
                      s.settings.emit_transcripts || s.settings.print_only,  // its final lines only
                      s.runtime};
  if (auto spawned = spawn_session_thread("korin-phrase-worker", "spawn phrase-worker thread",
                                          [w = std::move(worker)]() mutable { phrase_worker_main(std::move(w)); });
      !spawned) {
    return std::unexpected(std::move(spawned.error()));
  }
  PhraseDetector detector{std::move(gate), std::move(stop_rx), std::move(phrase_tx)};
  // The worker is already running here. If this spawn fails, the detector is destroyed together
  // with the sender of phrases, which closes the worker's phrase channel.
  if (auto spawned = spawn_session_thread("korin-phrase-vad", "spawn phrase-vad thread",
                                          [d = std::move(detector)]() mutable { phrase_vad_main(std::move(d)); });
      !spawned) {
    return std::unexpected(std::move(spawned.error()));
  }
  // Set only after both spawns succeeded, so a failed start leaves the flag as it was.
  busy->store(true);
  return StreamingSession{std::move(stop_tx), std::move(done_rx), std::move(released), std::move(fence),
                          std::move(end)};
}

namespace {

constexpr std::string_view kNoReport = "⚠  phrase segmenter stopped without reporting flush completion";

}  // namespace

bool flush_streaming(StreamingSession& session, HotkeyKind hotkey, Clock::duration elapsed, IpcContext& context,
                     FlushWaits waits) {
  out::line(fmt::format("○ released after {:.1f}s ({}) — flushing final phrase",
                        std::chrono::duration<float>(elapsed).count(), debug_name(hotkey)));
  // Stored before the stop message is sent, so that whatever the stop sets off already sees the
  // session as released.
  session.released->store(true);
  session.detector_stop.send(StopMessage{});

  // Stays false on each path that ends without a report, which makes settle_streaming keep the
  // recovery record.
  bool flush_ok = false;
  auto report = session.flush_report.recv_for(waits.flush);
  if (report) {
    flush_ok = *report;
  } else if (report.error() == RecvError::Disconnected) {
    err_line(kNoReport);
  } else {
    // The first wait timed out with the worker still holding its channel. The run is fenced before
    // the second, shorter wait; with the default waits the release takes at most about 30 s + 5 s
    // = 35 s.
    const bool fenced_active_run = fence_in_flight_run(context);
    err_line(
        fmt::format("⚠  phrase segmenter flush exceeded {} ms; fenced_active_run={}; waiting up to {} ms for "
                    "worker to stop",
                    waits.flush.count(), fenced_active_run, waits.after_fence.count()));
    report = session.flush_report.recv_for(waits.after_fence);
    if (report) {
      // A report that arrives after the fence still decides the result, so a late true counts as a
      // clean flush.
      flush_ok = *report;
    } else if (report.error() == RecvError::Disconnected) {
      err_line(kNoReport);
    } else {
      err_line("⚠  phrase segmenter did not stop after cancellation; reporting completion with the run fenced");
      session.end->reach();  // whatever the worker does later, the session is settled without it
    }
  }
  session.flush_report = {};
  return flush_ok;
}

void settle_streaming(StreamingSession session, HotkeyKind hotkey, Clock::duration elapsed, bool flush_ok,
                      StreamingStop stop, IpcContext& context, const BusyFlag& busy) {
  const std::vector<TelemetryField> hotkey_field{{"hotkey", hotkey_class_value(hotkey)}};
  // Read before the record is removed, since the events below need the id afterwards. A record
  // without an id is still removed, but no event names it.
  const auto incremental_id = stop.incremental ? record_id(*stop.incremental) : std::nullopt;
  const auto announce = [&] {
    if (incremental_id) out::evt::recovery_available(*incremental_id);
  };
  // When closing the device failed, nothing is removed, even after a clean flush, and the
  // incremental record is announced as available.
  if (!stop.captured) {
    emit_action_effect("capture-stop", "recording-stopped", "failed", "capture-stop-failed", hotkey_field);
    err_line(fmt::format("⚠  capture stop failed: {}", stop.captured.error().text()));
    announce();
  } else {
    emit_action_effect("capture-stop", "recording-stopped", "succeeded", "none", hotkey_field);
    if (stop.recovery && flush_ok && stop.unfinished) {
      // A failure here only prints a warning; no recovery event is sent for the unfinished file.
      if (auto removed = remove_record(*stop.unfinished); !removed) {
        err_line(fmt::format("⚠  streaming recovery cleanup failed: {}", removed.error().text()));
      }
    }
    if (stop.recovery && stop.incremental) {
      // The record goes only after a clean flush. After a failed flush or a failed removal it is
      // announced as available, so an event for a cleared record always follows a real removal.
      if (!flush_ok) {
        announce();
      } else if (auto removed = remove_record(*stop.incremental); !removed) {
        err_line(fmt::format("⚠  streaming recovery cleanup failed: {}", removed.error().text()));
        announce();
      } else if (incremental_id) {
        out::evt::recovery_cleared(*incremental_id);
      }
    }
  }

  // The fence slot and the busy flag are cleared before the settled event goes out, so a front end
  // that reacts to the event at once finds the worker free.
  clear_run_fence(context);
  busy->store(false);
  if (elapsed.count() < 0) elapsed = {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The same figure fills both timing arguments: a release after 2.7 s passes 2700 twice.
  out::streaming_dictation_timing(hotkey, ms, ms);
  out::evt::pipeline_settled();
  out::write("finishing dictation — hold the hotkey again after text appears\n\n");
  session.detector_stop = {};
}

}  // namespace korin::daemon
