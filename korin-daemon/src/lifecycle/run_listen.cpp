// `korin-daemon listen`: builds every long-lived part in a fixed order, starts the control
// socket, the shutdown task and the worker, then turns the main thread into the hotkey
// listener.
#include "lifecycle/run_listen.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "fixture/fixture_worker.hpp"
#include "ipc/server.hpp"
#include "ipc/shutdown_watchdog.hpp"
#include "korin/core/cpus.hpp"
#include "korin/core/log.hpp"
#include "korin/core/polish_templates.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/telemetry.hpp"
#include "korin/core/text.hpp"
#include "korin/core/thread.hpp"
#include "korin/core/version.hpp"
#include "korin/polish/backend.hpp"
#include "korin/polish/chat.hpp"
#include "korin/polish/embedded.hpp"
#include "lifecycle/daemon_lock.hpp"
#include "lifecycle/shutdown_task.hpp"
#include "lifecycle/state_dir.hpp"
#include "lifecycle/subcommands.hpp"
#include "listener/global_hotkey_listener.hpp"
#include "pipeline/dictation_worker.hpp"
#include "pipeline/polisher.hpp"
#include "pipeline/stage_budget.hpp"
#include "recovery/leftover_records.hpp"
#include "recovery/recovery_key.hpp"
#include "runtime/runtime.hpp"
#include "state/ipc_context.hpp"
#include "stt/model_loading.hpp"

namespace korin::daemon {

namespace fs = std::filesystem;
using polish::BackendKind;

std::string resolve_polish_template(std::string_view id) {
  if (const PolishTemplate* found = template_by_id(id)) return std::string(found->id);
  log::warn("polish::template", "unknown --polish-template; falling back to default",
            {{"provided", id}, {"falling_back_to", kDefaultTemplateId}});
  return std::string(kDefaultTemplateId);
}

std::shared_ptr<inject::Injector> init_injector(inject::InjectMode mode) {
  auto injector = inject::Injector::create(mode);
  if (injector) return std::move(*injector);
  const std::string text = injector.error().text();
  log::warn("daemon",
            fmt::format("OS text injector unavailable ({}); continuing without it (likely a headless / no-display "
                        "session). Transcription still works; clipboard + keystroke injection is disabled for this run.",
                        text));
  err_line(fmt::format("⚠  text injection unavailable: {} — running without it (headless or no input access; "
                       "transcripts still surface via the activity log)",
                       text));
  return nullptr;
}

std::optional<std::string> fixture_transcript_from(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!korin::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool polishing_can_happen(std::string_view template_id, bool no_polish, bool has_enhanced) {
  return template_id != kNoPolishTemplateId && !(no_polish && !has_enhanced);
}

bool needs_embedded_polisher(BackendKind backend, bool translate, bool can_polish) {
  return backend == BackendKind::Embedded && (translate || can_polish);
}

bool skips_backend_resolution(BackendKind backend, bool no_polish, bool has_enhanced) {
  return backend == BackendKind::Embedded || (no_polish && !has_enhanced);
}

bool warns_low_cores(std::uint64_t host_cores, bool embedded_prepared) {
  return embedded_prepared && host_cores >= 1 && host_cores <= 4;
}

namespace {

inject::InjectMode parse_or_clipboard(std::string_view option, std::string_view value) {
  if (auto mode = inject::parse_inject_mode(value)) return *mode;
  err_line(fmt::format("unknown {} '{}', falling back to clipboard", option, value));
  return inject::InjectMode::ClipboardPaste;
}

}  // namespace

StartupInjectModes resolve_startup_inject_modes(std::string_view base, const std::optional<std::string>& quick,
                                                const std::optional<std::string>& enhanced) {
  const auto base_mode = parse_or_clipboard("--inject-mode", base);
  return {quick ? parse_or_clipboard("--inject-mode-quick", *quick) : base_mode,
          enhanced ? parse_or_clipboard("--inject-mode-enhanced", *enhanced) : base_mode};
}

std::string listening_banner(ActivationMode mode, const HotkeySpec& quick, std::uint64_t max_seconds) {
  return fmt::format("korin-daemon listening — {} {} to dictate (max {}s per session). Ctrl-C to exit.",
                     mode == ActivationMode::HoldToTalk ? "hold" : "tap", fmt_hotkey_spec(quick), max_seconds);
}

Error polish_backend_error(const PipelineError& error) {
  return Error(fmt::format("polish backend: {}", error.text()));
}

Error embedded_warmup_error(const PipelineError& error) {
  return Error(fmt::format("embedded polish warmup: {}", error.text()));
}

namespace {

std::string_view backend_value_name(PolishBackendArg arg) {
  return kPolishBackendValues[static_cast<std::size_t>(arg)].name;
}

void log_session_resources(std::uint64_t host_cores, const ListenArgs& args, bool embedded_prepared,
                           std::int32_t gpu_layers) {
  log::info("daemon.resources",
            "session resources — GPU build=false. Embedded polish GPU layers are opt-in; a CPU-only embedded polish "
            "worker plus Whisper can saturate low-core hosts.",
            {{"host_cores", host_cores},
             {"gpu_build", false},
             {"whisper_model", args.model},
             {"embedded_polish", embedded_prepared},
             {"embedded_n_gpu_layers", gpu_layers},
             {"partial_stt_enabled", args.emit_transcripts && !args.stream_phrases},
             {"translate_stage", args.translate}});
  log::info("daemon.diagnostics",
            "acceleration: whisper=cpu polish=cpu (gpu_backend=none). Backend none is a CPU-only build: Whisper and "
            "embedded polishing run on the CPU, each transcription using up to its thread count of cores.",
            {{"korin_version", KORIN_VERSION},
             {"os", "linux"},
             {"arch", "x86_64"},
             {"gpu_backend", "none"},
             {"whisper_accel", "cpu"},
             {"polish_accel", "cpu"},
             {"host_cores", host_cores},
             {"embedded_polish_gpu_layers", gpu_layers}});
  if (warns_low_cores(host_cores, embedded_prepared)) {
    log::warn("daemon.resources",
              "low core count with CPU-only embedded polish — transcribe + a multi-GB GGUF on this many cores may peg "
              "the CPU and slow/timeout dictation; consider a GPU-enabled build, a smaller embedded model, or "
              "--polish-backend remote/system with an Ollama server (which uses the GPU by itself).",
              {{"host_cores", host_cores}});
  }
}

constexpr std::string_view kStartupHint =
    "Hint: if a press records no audio, check the desktop's Accessibility privacy setting: the global key listener "
    "needs it to see key events. On Wayland or headless sessions, use the control socket's press and release path "
    "(`korin press` / `korin release`) instead.\n\n";

template <typename Body>
Result<std::thread> spawn_named(const char* name, Body body) {
  try {
    return spawn_thread(name, std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(Error(os_error_text(e.code().value())));
  }
}

// Parks the main thread for good: the process ends through the shutdown paths or a signal.
[[noreturn]] void park_forever() {
  while (true) ::pause();
}

}  // namespace

Status run_listen(HotkeySpec quick, std::optional<HotkeySpec> enhanced, BackendKind backend,
                  std::int32_t embedded_n_gpu_layers, StageTimeouts timeouts, ListenArgs args) {
  auto lock = acquire_daemon_lock();
  if (!lock) return std::unexpected(to_startup_error(lock.error()));

  const auto fixture = fixture_transcript_from(std::getenv("KORIN_FIXTURE_TRANSCRIPT"));

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("build the async runtime"));
  }

  const std::string template_id = resolve_polish_template(args.polish_template);
  emit_action_effect("permission-check", "permission-granted", "succeeded", "none");
  emit_action_effect("permission-check", "listener-ready", "succeeded", "none");

  const bool has_enhanced = enhanced.has_value();
  std::optional<LabeledPolisher> warm_polisher;
  SharedEngine engine;
  if (fixture) {
    log::info("daemon.fixture",
              "KORIN_FIXTURE_TRANSCRIPT is set: audio capture and the Whisper load are skipped; a release emits and "
              "injects the fixed transcript through the pipeline");
  } else {
    const bool can_polish = polishing_can_happen(template_id, args.no_polish, has_enhanced);
    if (needs_embedded_polisher(backend, args.translate, can_polish)) {
      auto path = polish::resolve_embedded_model_path(args.embedded_model_id, args.embedded_model_path);
      if (!path) return std::unexpected(std::move(path.error()).context("resolve embedded polish model"));
      struct stat info {};
      if (::stat(path->c_str(), &info) != 0) {
        return fail(fmt::format("embedded polish model not found at {}", path->string()));
      }
      const PolishTemplate* tmpl = template_by_id(template_id);
      auto lazy = polish::LazyEmbeddedPolisher::create(
          *path, std::string(tmpl ? tmpl->system_prompt : default_template().system_prompt),
          std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.polish), embedded_n_gpu_layers);
      if (!lazy) return std::unexpected(std::move(lazy.error()));
      err_line("polish backend: embedded; CPU-only worker spawn deferred until first polish/translate");
      warm_polisher = LabeledPolisher{std::move(*lazy), args.embedded_model_id};
    }
    auto loaded = load_whisper_model(*runtime, args.model, args.language, args.vocab);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    engine = std::move(*loaded);
  }

  const std::uint64_t host_cores = available_parallelism().value_or(0);
  log_session_resources(host_cores, args, warm_polisher.has_value(), embedded_n_gpu_layers);

  const auto modes = resolve_startup_inject_modes(args.inject_mode, args.inject_mode_quick, args.inject_mode_enhanced);
  err_line(fmt::format("inject strategies: quick={}, enhanced={}", inject::debug_name(modes.quick),
                       inject::debug_name(modes.enhanced)));

  std::shared_ptr<inject::Injector> injector;
  if (!args.print_only) injector = init_injector(modes.quick);

  std::string endpoint = args.polish_endpoint;
  std::optional<polish::ResolvedBackend> resolved;
  if (!skips_backend_resolution(backend, args.no_polish, has_enhanced)) {
    polish::BundledOllamaConfig config{args.polish_endpoint, "127.0.0.1:11435", std::nullopt,
                                       std::chrono::seconds(30), backend};
    auto outcome = take_task_output(runtime->spawn_blocking([config] { return polish::resolve_polish_backend(config); }));
    if (!outcome || !*outcome) {
      injector.reset();
      if (!outcome) return fail(fmt::format("polish backend: {}", outcome.error().text));
      return std::unexpected(polish_backend_error(outcome->error()));
    }
    resolved = std::move(**outcome);
    endpoint = resolved->endpoint;
  }
  if (backend == BackendKind::Embedded) {
    err_line("polish backend: embedded → bundled llama.cpp worker");
  } else {
    err_line(fmt::format("polish backend: {} → {}", polish::debug_name(backend), endpoint));
  }

  // Without the key nothing is spooled and nothing can be retried; the daemon still runs.
  std::optional<RecoveryStore> recovery;
  if (args.recovery_spool) {
    if (auto store = load_recovery_store(); !store) {
      err_line(fmt::format("⚠  encrypted recovery unavailable; recordings remain in memory only: {}",
                           store.error().text()));
    } else {
      announce_leftover_records(*store);
      recovery = std::move(*store);
    }
  }

  auto [worker_tx, worker_rx] = channel<WorkerCommand>();
  // The retry sender stays alive here for the daemon's life, so the worker never sees its
  // retry channel closed while recovery is off.
  auto [retry_tx, retry_rx] = channel<RecoveryRetry>();

  // In the directory the lock was taken in: checked once, held open since.
  const StateDir& dir = lock->dir();
  const std::string socket_path = (dir.path / kSocketFileName).string();

  RuntimeConfig config{
      .hotkey = hotkey_label(quick),
      .enhanced_hotkey = enhanced ? std::optional(hotkey_label(*enhanced)) : std::nullopt,
      .model = args.model,
      .language = args.language,
      .translate = args.translate,
      .inject_mode_quick = std::string(inject::canonical_name(modes.quick)),
      .inject_mode_enhanced = std::string(inject::canonical_name(modes.enhanced)),
      .polish_backend = std::string(backend_value_name(args.polish_backend)),
      .polish_endpoint = endpoint,
      .polish_model = args.polish_model,
      .polish_template = template_id,
      .no_polish = args.no_polish,
  };
  auto context = std::make_shared<IpcContext>(worker_tx, recovery && !fixture ? std::optional(retry_tx) : std::nullopt,
                                              resolved ? resolved->server_pid() : std::nullopt, std::move(config));

  // Bound before the socket line is printed: a client may connect as soon as it reads it.
  ipc::spawn_ipc_server(runtime->io(), socket_path, context, ipc::default_dispatch_hooks(), dir.fd.get());
  // Both ways out (this task and the IPC watchdog) end through the same exit, which first
  // lets a pending `shutdown` reply reach its client.
  runtime->spawn_detached("shutdown", [socket_path, notify = context->shutdown_notify, context] {
    shutdown_task(socket_path, notify, context, [](int) { ipc::exit_after_shutdown_replies(); });
  });
  // Loads the chat model before the first dictation; nothing waits for it.
  if (backend != BackendKind::Embedded && resolved && template_id != kNoPolishTemplateId) {
    runtime->spawn_detached("polish-warmup",
                            [endpoint, model = args.polish_model] { polish::polish_warmup(endpoint, model); });
  }

  Result<std::thread> worker = fail("");
  if (fixture) {
    FixtureWorkerSetup setup{
        .runtime = &*runtime,
        .commands = std::move(worker_rx),
        .transcript = *fixture,
        .inject_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.inject),
        .context = context,
        .injector = injector,
        .emit_transcripts = args.emit_transcripts || args.print_only,  // its final lines only
        .activation_mode = args.activation_mode,
        .quick_mode = modes.quick,
        .enhanced_mode = modes.enhanced,
    };
    worker = spawn_named("korin-fixture", [setup = std::move(setup)]() mutable { fixture_worker_main(std::move(setup)); });
    if (!worker) return std::unexpected(std::move(worker.error()).context("spawn fixture worker thread"));
  } else {
    DictationWorkerSetup setup{
        .settings =
            {
                .polish_endpoint = endpoint,
                .polish_model = args.polish_model,
                .polish_template = template_id,
                .embedded_model_id = args.embedded_model_id,
                .stt_model = args.model,
                .embedded_model_path = args.embedded_model_path,
                .input_device = args.input_device,
                .stage_timeouts = timeouts,
                .max_seconds = args.max_seconds,
                .vad_silence_secs = args.vad_silence_secs,
                .polish_backend = backend,
                .translate = args.translate,
                .voice_commands = args.voice_commands,
                .emit_transcripts = args.emit_transcripts,
                .print_only = args.print_only,
                .stream_phrases = args.stream_phrases,
                .no_polish = args.no_polish,
                .activation_mode = args.activation_mode,
                .quick_mode = modes.quick,
                .enhanced_mode = modes.enhanced,
            },
        .runtime = &*runtime,
        .command_sender = worker_tx,
        .commands = std::move(worker_rx),
        .retries = std::move(retry_rx),
        .warm_polisher = warm_polisher,
        .context = context,
        .engine = engine,
        .injector = injector,
        .recovery = recovery,
    };
    worker = spawn_named("korin-pipeline",
                         [setup = std::move(setup)]() mutable { dictation_worker_main(std::move(setup)); });
    if (!worker) return std::unexpected(std::move(worker.error()).context("spawn worker thread"));
  }

  out::write(fmt::format("{}\nipc socket: {}\n{}", listening_banner(args.activation_mode, quick, args.max_seconds),
                         socket_path, kStartupHint));

  std::vector<HotkeyBinding> bindings{{HotkeyKind::Quick, quick}};
  if (enhanced) bindings.push_back({HotkeyKind::Enhanced, *enhanced});
  HotkeyListenerOptions listener_options;
  // Lets a watcher (and the tests) know when key events start to count.
  listener_options.on_ready = [] { log::debug("daemon.hotkey", "global hotkey listener recording"); };
  auto listened = run_hotkey_listener(
      [tx = worker_tx](WorkerCommandKind kind, HotkeyKind which) { send_worker_command(tx, kind, which); },
      std::move(bindings), listener_options);
  if (!listened) park_forever();

  worker->detach();
  return {};
}

}  // namespace korin::daemon
