/*
 * Records the input device for a fixed time and puts the audio through one pass of the dictation
 * pipeline. The polish back-end, the speech engine and the injector are made ready before the
 * countdown, so an error in setting them up ends the command before the user speaks. The samples
 * then go from the capture through the level and completeness checks and the optional WAV copy
 * into a DictationRun, which also takes the engine, the injector and the warm polisher. A step
 * that fails returns its error at once, except the injector's preflight, whose failure is only a
 * warning.
 */
#include "record/run_record.hpp"

#include <fmt/format.h>

#include <thread>

#include "korin/audio/capture.hpp"
#include "korin/core/polish_templates.hpp"
#include "korin/core/sample_rate.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"
#include "korin/polish/backend.hpp"
#include "korin/polish/embedded.hpp"
#include "pipeline/capture_level.hpp"
#include "pipeline/dictation_run.hpp"
#include "record/record_setup.hpp"
#include "record/wav_writer.hpp"
#include "runtime/runtime.hpp"
#include "startup/shared_steps.hpp"
#include "stt/model_loading.hpp"

namespace korin::daemon {

namespace {

using std::chrono::milliseconds;

// At most one member is set: `warm` for an embedded worker, `backend` for any other back-end once
// resolved. Both stay empty when polishing or transcription is off, or when the embedded back-end
// meets the no-polish template.
struct PreparedPolish {
  std::optional<LabeledPolisher> warm;
  std::optional<polish::ResolvedBackend> backend;
};

// Returns at the first path that applies: nothing to prepare, a resolved back-end that is not
// embedded, or an embedded worker. The worker is handed over only after its warm-up succeeds, so a
// set `warm` has already answered once.
Result<PreparedPolish> prepare_polish(const RecordArgs& args, polish::BackendKind backend, std::int32_t layers,
                                      const std::string& template_id, const StageTimeouts& timeouts) {
  PreparedPolish prepared;
  if (args.no_polish || args.no_transcribe) return prepared;
  // --no-polish skips all of this, so it gets past any back-end that cannot start.
  constexpr bool kNoPolishWouldDo = true;
  if (backend != polish::BackendKind::Embedded) {
    auto resolved = polish::resolve_polish_backend(bundled_ollama_config(args.polish.polish_endpoint, backend));
    if (!resolved) {
      return std::unexpected(with_way_on(polish_backend_error(resolved.error()), backend, kNoPolishWouldDo));
    }
    prepared.backend = std::move(*resolved);
    return prepared;
  }
  const PolishTemplate& tmpl = template_or_default(template_id);
  // This template needs no model, so the model file is not looked up and no worker starts.
  if (tmpl.id == kNoPolishTemplateId) return prepared;

  auto path = embedded_model_file(args.polish.embedded_model_id, args.polish.embedded_model_path, kNoPolishWouldDo);
  if (!path) return std::unexpected(std::move(path.error()));
  auto polisher = spawn_embedded_polisher(*path, tmpl.system_prompt, timeouts.polish, layers);
  if (!polisher) {
    return std::unexpected(with_way_on(polisher.error(), polish::BackendKind::Embedded, kNoPolishWouldDo));
  }
  err_line("polish backend: embedded → warming bundled llama.cpp worker");
  // A throwaway transcript of 1,000,000 ns, or 1 ms, makes the worker answer once here, so a model
  // that cannot run fails now and not after the recording.
  Transcript warm_up{"warm up", std::string("en"), TranscriptDuration::from_nanos(1'000'000)};
  if (auto warmed = (*polisher)->polish(warm_up, nullptr); !warmed) {
    return std::unexpected(
        with_way_on(embedded_warmup_error(warmed.error()), polish::BackendKind::Embedded, kNoPolishWouldDo));
  }
  err_line(fmt::format("embedded polish model ready: {}", args.polish.embedded_model_id));
  prepared.warm = LabeledPolisher{std::move(*polisher), args.polish.embedded_model_id};
  return prepared;
}

}  // namespace

Status run_record(Runtime& runtime, polish::BackendKind backend, std::int32_t embedded_n_gpu_layers,
                  StageTimeouts timeouts, RecordArgs args) {
  // Template and polish back-end.
  const std::string template_id = resolve_polish_template(args.polish.polish_template);
  auto prepared = prepare_polish(args, backend, embedded_n_gpu_layers, template_id, timeouts);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A resolved back-end's endpoint wins over the argument, which is used as it stands for the
  // embedded back-end or when nothing was prepared.
  const std::string endpoint = prepared->backend ? prepared->backend->endpoint : args.polish.polish_endpoint;

  // Whisper engine.
  SharedEngine engine;
  // Without transcription `engine` stays null, which holds only because the function returns
  // before it builds a run.
  if (!args.no_transcribe) {
    auto loaded = load_whisper_model(runtime, args.model, "auto", args.vocab);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    engine = std::move(*loaded);
  }

  // Injector.
  std::shared_ptr<inject::Injector> injector;
  if (!args.print_only && !args.no_transcribe) {
    injector = init_injector();
    if (injector) {
      if (auto pre = injector->preflight(inject::InjectMode::Keystroke); !pre) {
        err_line(fmt::format("⚠  inject preflight failed (continuing; portal will appear at first inject): {}",
                             pre.error().text()));
      }
    }
  }

  // Countdown.
  for (std::uint64_t i = args.delay; i >= 1; --i) {
    // A delay of 3 prints 3, 2 and 1, a second apart; a delay of 0 skips the loop.
    out::line(fmt::format("recording in {}…", i));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  out::line(fmt::format("● recording {}s — speak now", args.seconds));

  // Capture; its limit sits 5 s past the window so a normal recording ends Released.
  const std::uint64_t limit_secs = args.seconds > UINT64_MAX - 5 ? UINT64_MAX : args.seconds + 5;
  // A 10 s recording gets a 15 s limit. Close to UINT64_MAX the limit is pinned there, since a
  // wrapped sum would cut the capture off within seconds.
  auto capture =
      audio::start_capture(recording_capture_config(args.input_device, audio::duration_from_secs(limit_secs)));
  if (!capture) return std::unexpected(to_error(capture.error()));
  std::this_thread::sleep_for(saturating_seconds(args.seconds));
  auto captured = audio::stop_capture(*capture);
  // Comes before the result is tested, so this report is made even when stopping the capture
  // fails.
  report_lost_capture(*capture);
  if (!captured) return std::unexpected(to_error(captured.error()));
  captured->raw = {};  // nothing here spools the native samples

  // Level and completeness.
  report_capture_level(captured->samples, captured->reason);
  const std::size_t n = captured->samples.size();
  // Less than a quarter of the expected samples counts as a failed capture: 10 s at 16 kHz should
  // give 160,000, so 39,999 is refused and 40,000 passes. Recordings under 2 s are exempt.
  if (args.seconds >= 2 && static_cast<double>(n) < 0.25 * static_cast<double>(args.seconds) * kSttSampleRate) {
    return fail(capture_incomplete_text(n, expected_sample_count(static_cast<double>(args.seconds))));
  }

  // WAV copy of exactly what the run transcribes.
  if (args.save_wav) {
    // Has to run before the samples are moved into the run below. A failed write ends the command,
    // so nothing is transcribed or injected then.
    if (auto written = write_wav(*args.save_wav, captured->samples); !written) {
      return std::unexpected(
          std::move(written.error()).context(fmt::format("writing wav to {}", args.save_wav->string())));
    }
    out::line(fmt::format("✓ wav saved to {}", args.save_wav->string()));
  }
  if (args.no_transcribe) return {};

  // One run, as a quick-hotkey dictation.
  // Its own settings: a record run shares none with a listening worker.
  DictationSettings settings;
  settings.polish_endpoint = endpoint;
  settings.polish_model = args.polish.polish_model;
  settings.polish_template = template_id;
  settings.stt_model = args.model;
  settings.stage_timeouts = timeouts;
  settings.polish_backend = backend;
  settings.emit_transcripts = true;
  DictationRun run;
  // The settings are complete before they are frozen as const; `settings` is moved from here and
  // must not be read afterwards.
  run.settings = std::make_shared<const DictationSettings>(std::move(settings));
  run.samples = std::move(captured->samples);
  run.engine = engine;
  run.fence = RunFence::make();
  run.injector = injector;
  run.inject_mode = inject::InjectMode::Keystroke;
  run.hotkey = HotkeyKind::Quick;
  run.polish = !args.no_polish;
  run.warm_polisher = prepared->warm;
  run.stt_timeout = timeouts.stt;
  run.translate_timeout = timeouts.translate;
  run.polish_timeout = timeouts.polish;
  run.inject_timeout = timeouts.inject;
  // Only the Remote kind is labelled remote; every other one, embedded included, counts as local.
  run.polish_provider = backend == polish::BackendKind::Remote ? PolishProvider::Remote : PolishProvider::Local;
  auto result = run_dictation_pipeline(runtime, std::move(run));
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace korin::daemon
