/*
 * Runs the dictation worker's loop, which turns hotkey commands into recordings and finished
 * recordings into dictation runs. A press opens the capture together with its spool, level meter
 * and preview or phrase streaming; a release, a second press or an auto-stop ends them in a fixed
 * order. A whole recording is then checked for missing audio and silence before it is handed to
 * the runtime as a run, while a streaming session only flushes its last phrase. Recovery retries
 * go through the same loop, and one shared busy flag keeps a new recording or retry from starting
 * while a run is unfinished.
 */
#include "pipeline/dictation_worker.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "korin/audio/speech_gate.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/stdout_lines.hpp"
#include "korin/core/telemetry.hpp"
#include "pipeline/capture_level.hpp"
#include "pipeline/level_meter.hpp"
#include "pipeline/live_preview.hpp"
#include "pipeline/session_thread.hpp"
#include "pipeline/settle.hpp"
#include "pipeline/streaming_session.hpp"

namespace korin::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// Widening seconds to milliseconds is exact and therefore implicit: 30 s becomes 30000 ms.
std::chrono::milliseconds ms(std::chrono::seconds s) { return s; }

// The stop emptied the shared buffer: its native samples go on to the spool writer's final
// append, and are freed there. A failed stop left them in the buffer, which a capture thread
// that never answered still shares: they are taken out of its reach the same way.
std::vector<float> native_recording(PipelineResult<audio::CapturedAudio>& captured, audio::CaptureHandle& capture) {
  // Only `raw` is moved out on success, so `captured->samples` stays valid for the level, silence
  // and transcription steps that follow.
  return captured ? std::move(captured->raw) : audio::take_recording(capture);
}

// Everything that lives from one start to its end. It is built as a local in start() and stored in
// the worker only once each part has been set up, so a half-built session is never seen by the
// command handling.
struct RecordingSession {
  audio::CaptureHandle capture;
  Clock::time_point started_at;
  HotkeyKind hotkey = HotkeyKind::Quick;
  // Empty when no meter runs, because the gate or its fork could not be made.
  std::optional<Sender<StopMessage>> level_stop;
  std::optional<LivePreviewHandle> preview;
  // At most one of `preview` and `streaming` is set; when this one is, end() takes the streaming
  // path and builds no run from the whole recording.
  std::optional<StreamingSession> streaming;
  std::optional<RecoverySpoolHandle> spool{};
};

// A session-thread spawn failure stops the worker with this text.
struct WorkerStop {
  std::string message;
};

// One thread runs all the methods, so the session needs no lock; the busy flag is atomic because
// runs on other threads hold it too.
class Worker {
 public:
  explicit Worker(DictationWorkerSetup setup)
      : s_(std::move(setup)), settings_(std::make_shared<const DictationSettings>(s_.settings)) {}

  // Waits on both channels and handles one message at a time. The loop ends when either channel is
  // disconnected, when the select yields nothing more, or when a session thread could not be
  // spawned.
  void run() {
    Select select;
    const auto commands = select.add(s_.commands);
    const auto retries = select.add(s_.retries);
    while (auto ready = select.ready()) {
      if (*ready == commands) {
        auto cmd = s_.commands.try_recv();
        if (!cmd) {
          if (cmd.error() == RecvError::Disconnected) return;
          // A ready channel can still turn out to be empty; that is no error, and the loop waits
          // again.
          continue;
        }
        if (auto stop = handle(*cmd)) {
          err_line(stop->message);
          return;
        }
      } else if (*ready == retries) {
        auto id = s_.retries.try_recv();
        if (!id) {
          if (id.error() == RecvError::Disconnected) return;
          continue;
        }
        handle_recovery_retry(*id);
      }
    }
  }

 private:
  // In hold-to-talk a press starts and a release ends; otherwise presses alternate between the two
  // and releases are ignored. An auto-stop ends the session in both modes.
  std::optional<WorkerStop> handle(WorkerCommand cmd) {
    const bool hold = s_.settings.activation_mode == ActivationMode::HoldToTalk;
    switch (cmd.kind) {
      case WorkerCommandKind::Press:
        if (!session_) return start(cmd.which);
        if (hold) {
          refuse(cmd.which, "already-running");
        } else {
          end();
        }
        return std::nullopt;
      case WorkerCommandKind::Release:
        if (!hold) return std::nullopt;
        [[fallthrough]];
      case WorkerCommandKind::AutoStop:
        if (session_) {
          end();
        } else {
          // The session may already have ended when this command is taken from the channel, so a
          // stop without one is reported and otherwise ignored.
          refuse(cmd.which, "unknown");
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  static void refuse(HotkeyKind which, std::string_view reason) {
    emit_action_effect("hotkey-observed", "recording-started", "ignored", reason,
                       {{"hotkey", hotkey_class_value(which)}});
  }

  std::vector<TelemetryField> hotkey_field(HotkeyKind which) const { return {{"hotkey", hotkey_class_value(which)}}; }

  inject::InjectMode mode_of(HotkeyKind which) const {
    return effective_inject_mode(*s_.context, which, s_.settings.quick_mode, s_.settings.enhanced_mode);
  }

  // Gives a WorkerStop only when a session thread cannot be spawned. A busy pipeline or a failed
  // capture start is reported and gives nullopt, so the worker stays ready for the next press.
  std::optional<WorkerStop> start(HotkeyKind which) {
    if (busy_->load()) {
      err_line(
          fmt::format("⚠  pipeline busy — ignoring {} press until the previous dictation finishes", debug_name(which)));
      emit_action_effect("hotkey-observed", "recording-started", "ignored", "pipeline-busy", hotkey_field(which));
      return std::nullopt;
    }
    const auto mode = mode_of(which);
    if (s_.injector) {
      // A failed preflight only warns: the recording goes on, and injection is tried at its end.
      if (auto pre = s_.injector->preflight(mode); !pre) {
        err_line(fmt::format("⚠  inject preflight failed (continuing; portal will appear at first inject): {}",
                             pre.error().text()));
      }
    }
    auto capture = s_.capture->start(
        recording_capture_config(s_.settings.input_device, audio::duration_from_secs(s_.settings.max_seconds)));
    if (!capture) {
      emit_action_effect("capture-start", "recording-started", "failed", "capture-start-failed", hotkey_field(which));
      err_line(fmt::format("⚠  capture start failed: {}", capture.error().text()));
      return std::nullopt;
    }
    emit_action_effect("capture-start", "recording-started", "succeeded", "none", hotkey_field(which));
    // Counted after the capture has opened, so a failed start uses up no session number.
    ++session_counter_;
    out::evt::recording();
    out::line(
        fmt::format("● recording (session {} · {}) — release to transcribe", session_counter_, debug_name(which)));

    // `started_at` is a placeholder here; the real instant is set once the setup is done.
    RecordingSession session{std::move(*capture), {}, which, std::nullopt, std::nullopt, std::nullopt};
    auto gate = audio::new_speech_gate(session.capture);
    // Started whether or not there is a gate, so a recording without a level meter can still be
    // recovered.
    if (s_.recovery) {
      session.spool = start_session_spool(*s_.recovery, session.capture.buffer, session.capture.sample_rate,
                                          session.capture.channels);
    }
    if (!gate) {
      // Without a gate there is no level meter; the recording itself still works.
      err_line(fmt::format("⚠  level meter unavailable: {}", gate.error().text()));
    } else if (auto meter_gate = audio::fork_speech_gate(*gate); meter_gate) {
      auto [stop_tx, stop_rx] = channel<StopMessage>();
      // The silence time is passed on in tap-to-toggle only; hold-to-talk passes 0, since there
      // the release ends the recording.
      LevelMeter meter{std::move(stop_rx),
                       s_.command_sender,
                       std::chrono::seconds(saturating_seconds(s_.settings.max_seconds)),
                       std::move(*meter_gate),
                       s_.settings.activation_mode == ActivationMode::TapToToggle ? s_.settings.vad_silence_secs : 0,
                       which};
      // The lambda is mutable because the meter, which owns the receiving end of the stop channel,
      // is moved out of it when it runs.
      auto emitter = [meter = std::move(meter)]() mutable { level_emitter_main(std::move(meter)); };
      if (auto spawned = spawn_session_thread("korin-level-emitter", "spawn level-emitter thread", std::move(emitter));
          !spawned) {
        return WorkerStop{spawned.error().text()};
      }
      session.level_stop = std::move(stop_tx);
    }
    if (auto stop = start_preview_or_streaming(session, mode, gate)) return stop;
    // Taken last, so the time spent starting the threads does not count towards the length that
    // the completeness check compares with the samples.
    session.started_at = Clock::now();
    session_ = std::move(session);
    return std::nullopt;
  }

  // Needs an active session; both callers check for one. The meter and the preview are told to
  // stop before the capture is touched.
  void end() {
    if (session_->level_stop) {
      session_->level_stop->send(StopMessage{});
      session_->level_stop.reset();
    }
    if (session_->preview) stop_live_preview(*session_->preview);
    out::evt::idle();
    RecordingSession session = std::move(*session_);
    // A moved-from optional still holds a value, so without this reset the next press would be
    // taken for one during a recording.
    session_.reset();
    // Measured before the capture is stopped, so a slow device close does not make the recording
    // look longer than it was.
    auto elapsed = Clock::now() - session.started_at;
    if (elapsed.count() < 0) elapsed = {};
    const HotkeyKind which = session.hotkey;
    const std::string label(korin::label(which));
    if (session.streaming) return end_streaming(std::move(session), elapsed);

    auto captured = s_.capture->stop(session.capture);
    report_lost_capture(session.capture);
    auto spool = join_session_spool(session.spool, native_recording(captured, session.capture));
    const auto& incremental = spool.incremental;
    // Holds one record or none; the failure paths announce it so that the recording can be
    // retried.
    std::vector<SpoolRecord> records;
    if (incremental) records.push_back(SpoolRecord{incremental->path});
    if (!captured) {
      emit_action_effect("capture-stop", "recording-stopped", "failed", "capture-stop-failed", hotkey_field(which));
      err_line(fmt::format("⚠  capture stop failed: {}", captured.error().text()));
      announce_available(records);
      out::evt::pipeline_settled();
      return;
    }
    // The exact copy takes the incremental record's place: `records` names it either way.
    if (s_.recovery && incremental && !is_incomplete_capture(elapsed, captured->samples.size())) {
      keep_exact_record(*s_.recovery, *incremental, captured->samples);
    }
    emit_action_effect("capture-stop", "recording-stopped", "succeeded", "none", hotkey_field(which));
    const float secs = std::chrono::duration<float>(elapsed).count();
    out::line(
        fmt::format("○ released after {:.1f}s ({}, {})", secs, audio::debug_name(captured->reason), debug_name(which)));
    report_capture_level(captured->samples, captured->reason);

    // Must come before the silence check: a capture with no samples also counts as silent, and
    // that branch deletes the records this one offers for recovery. For example, 10 s should give
    // 160000 samples, so 30000 is under the quarter of 40000 and counts as incomplete.
    if (is_incomplete_capture(elapsed, captured->samples.size())) {
      err_line("⚠  " + capture_incomplete_text(captured->samples.size(),
                                               expected_sample_count(std::chrono::duration<double>(elapsed).count())));
      out::aborted_dictation_timing(which);
      emit_action_effect("pipeline-complete", "text-injected", "failed", "capture-stop-failed", hotkey_field(which));
      out::write("finishing dictation - hold the hotkey again after text appears\n\n");
      announce_available(records);
      out::evt::pipeline_settled();
      return;
    }
    if (is_silent_capture(captured->samples)) {
      out::aborted_dictation_timing(which);
      emit_action_effect("pipeline-complete", "text-injected", "ignored", "silent-capture", hotkey_field(which));
      out::line("(silent capture - nothing to inject)");
      out::write("finishing dictation - hold the hotkey again after text appears\n\n");
      if (s_.recovery) {
        // There is nothing worth retrying in silence, so both the finished record and any
        // unfinished one are removed.
        clear_records(records);
        if (spool.unfinished) (void)remove_record(*spool.unfinished);
      }
      out::evt::pipeline_settled();
      return;
    }

    // The samples leave `captured` here, so every check that reads them has to stand above this
    // line.
    DictationRun run = base_run(std::move(captured->samples), RunFence::make());
    run.injector = s_.injector;
    run.inject_mode = mode_of(which);
    run.hotkey = which;
    // The enhanced hotkey polishes even when `no_polish` is set; that setting affects the other
    // hotkey only.
    run.polish = which == HotkeyKind::Enhanced || !s_.settings.no_polish;
    run.polish_provider =
        s_.settings.polish_backend == polish::BackendKind::Remote ? PolishProvider::Remote : PolishProvider::Local;

    // Raised before the run is spawned: a store made afterwards could overwrite a reset made
    // through the run's own copy of the flag, and later presses would then be refused.
    busy_->store(true);
    // Installed while `run` still holds its fence, since the next statement moves the run away,
    // and early enough that a stop can reach the run from its beginning.
    install_run_fence(*s_.context, run.fence);
    spawn_settle_run(*s_.runtime, SettleInput{std::move(run), label, s_.recovery.has_value(), std::move(records),
                                              s_.context, busy_, std::move(spool.unfinished)});
    out::write("finishing dictation — hold the hotkey again after text appears\n\n");
  }

  // The session's gate itself goes to the live preview or, when streaming, the phrase detector.
  std::optional<WorkerStop> start_preview_or_streaming(RecordingSession& session, inject::InjectMode mode,
                                                       PipelineResult<audio::SpeechGate>& gate) {
    // Without a gate neither can run. Even with phrase streaming switched on, the session then
    // ends as a whole recording and is transcribed in one run.
    if (!gate) return std::nullopt;
    // Streaming takes precedence over the preview, as the gate can be moved to only one of them.
    if (s_.settings.stream_phrases) {
      auto streaming = start_streaming(s_, session.hotkey, mode, std::move(*gate), busy_);
      if (!streaming) return WorkerStop{streaming.error().text()};
      session.streaming = std::move(*streaming);
    } else if (s_.settings.emit_transcripts) {
      auto preview = spawn_live_preview(std::move(*gate), s_.engine);
      if (!preview) return WorkerStop{preview.error().text()};
      session.preview = std::move(*preview);
    }
    return std::nullopt;
  }

  // A streaming session settles here: its phrases were delivered while recording.
  // The recording ends at the release, and so does the microphone: the last phrase is cut from
  // what the buffer holds by then, so the device need not stay open (and the desktop show it in
  // use) while that phrase is delivered. A device that does not close in time stores nothing more.
  void end_streaming(RecordingSession session, Clock::duration elapsed) {
    audio::stop_taking_audio(session.capture);
    auto closed = s_.capture->close(session.capture);
    report_lost_capture(session.capture);
    // The flush comes before take_recording, which takes the samples out of the buffer that the
    // last phrase is still cut from.
    const bool flush_ok = flush_streaming(*session.streaming, session.hotkey, elapsed, *s_.context);
    auto spool = join_session_spool(session.spool, audio::take_recording(session.capture));
    std::optional<SpoolRecord> incremental;
    if (spool.incremental) incremental = SpoolRecord{std::move(spool.incremental->path)};
    StreamingStop stop{std::move(closed), std::move(incremental), s_.recovery.has_value(), std::move(spool.unfinished)};
    settle_streaming(std::move(*session.streaming), session.hotkey, elapsed, flush_ok, std::move(stop), *s_.context,
                     busy_);
  }

  // Blocks the worker until the retried run has ended; commands wait in their channel.
  void handle_recovery_retry(const std::string& id) {
    if (session_) {
      err_line("⚠  recovery retry deferred while recording is active");
      // The id is announced again, here and in the busy case below, so the front end can offer the
      // record once more.
      out::evt::recovery_available(id);
      return;
    }
    // Tests and claims the flag in one step. If it was already set, a run is still going and its
    // claim is left as it is.
    if (busy_->exchange(true)) {
      out::evt::recovery_available(id);
      return;
    }
    // The callback may capture `this` because the call blocks until the retry is over. The
    // recovery pointer is null when recovery is not configured.
    retry_recovery_record(id, RecoveryRetryInput{*s_.runtime, s_.recovery ? &*s_.recovery : nullptr, *s_.context,
                                                 *busy_, [this](std::vector<float> samples, RunFence fence) {
                                                   return retry_run(std::move(samples), std::move(fence));
                                                 }});
  }

  // A retry types nothing and never polishes: its text reaches the front end only through
  // the transcript lines.
  DictationRun retry_run(std::vector<float> samples, RunFence fence) const {
    DictationRun run = base_run(std::move(samples), std::move(fence));
    run.injector = nullptr;
    run.inject_mode = inject::InjectMode::ClipboardOnly;
    run.hotkey = HotkeyKind::Quick;
    run.polish = false;
    run.polish_provider = PolishProvider::Local;
    return run;
  }

  // What every run of this worker starts with, whatever started it.
  DictationRun base_run(std::vector<float> samples, RunFence fence) const {
    // Sets only what a dictation and a retry have in common; the injector, mode, hotkey and
    // polishing are left to the caller.
    DictationRun run;
    run.settings = settings_;
    run.samples = std::move(samples);
    run.engine = s_.engine;
    run.fence = std::move(fence);
    run.warm_polisher = s_.warm_polisher;
    // Only a lower limit: with 20 s set here, 5 s of audio still gets 5 × 12 = 60 s.
    run.stt_timeout = ms(s_.settings.stage_timeouts.stt);
    run.translate_timeout = ms(s_.settings.stage_timeouts.translate);
    run.polish_timeout = ms(s_.settings.stage_timeouts.polish);
    run.inject_timeout = ms(s_.settings.stage_timeouts.inject);
    return run;
  }

  // Must stay declared before `settings_`, which the constructor initialises from it; members are
  // initialised in declaration order.
  DictationWorkerSetup s_;
  // One immutable record for all of the worker's runs, so a run never copies the settings.
  std::shared_ptr<const DictationSettings> settings_;
  // Shared ownership lets a run or a streaming session that is still settling keep the flag alive
  // after the worker has gone.
  BusyFlag busy_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<RecordingSession> session_;
  std::uint64_t session_counter_ = 0;
};

}  // namespace

// Occupies the calling thread until the worker's loop ends.
void dictation_worker_main(DictationWorkerSetup setup) { Worker(std::move(setup)).run(); }

}  // namespace korin::daemon
