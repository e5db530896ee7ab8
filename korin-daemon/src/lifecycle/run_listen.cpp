// `korin-daemon listen`: builds every long-lived part in a fixed order, starts the control
// socket, the shutdown task and the worker, then turns the main thread into the hotkey
// listener.
#include "lifecycle/run_listen.hpp"

#include <fmt/format.h>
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
#include "pipeline/run_polisher.hpp"
#include "pipeline/stage_budget.hpp"
#include "recovery/leftover_records.hpp"
#include "recovery/recovery_key.hpp"
#include "runtime/runtime.hpp"
#include "startup/shared_steps.hpp"
#include "state/ipc_context.hpp"
#include "stt/model_loading.hpp"

namespace korin::daemon {

namespace fs = std::filesystem;
using polish::BackendKind;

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

namespace {

std::string_view backend_value_name(PolishBackendArg arg) {
  return kPolishBackendValues[static_cast<std::size_t>(arg)].name;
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

// What start-up has resolved from the command line before anything runs.
struct ListenChoices {
  HotkeySpec quick;
  std::optional<HotkeySpec> enhanced;
  BackendKind backend;
  std::int32_t gpu_layers;
  StageTimeouts timeouts;
  std::optional<std::string> fixture;  // set: the fixture worker stands in for capture and Whisper
  std::string template_id;
};

// The models a dictation worker runs with; both empty in fixture mode.
struct ListenModels {
  std::optional<LabeledPolisher> warm_polisher;
  SharedEngine engine;
};

// The chat endpoint the worker talks to, and the resolution behind it when there was one.
struct PolishRoute {
  std::string endpoint;
  std::optional<polish::ResolvedBackend> resolved;
};

// The parts the worker and the control socket share.
struct WorkerChannels {
  WorkerCommandSender commands_tx;
  WorkerCommandReceiver commands;
  // The retry sender stays alive in here for the daemon's life, so the worker never sees its
  // retry channel closed while recovery is off.
  RecoveryRetrySender retries_tx;
  RecoveryRetryReceiver retries;
};

// The async runtime that every later step spawns on.
Status build_runtime(std::optional<Runtime>& runtime) {
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("build the async runtime"));
  }
  return {};
}

// The listener needs no permission on this platform: both checks are reported as granted.
void report_permissions() {
  emit_action_effect("permission-check", "permission-granted", "succeeded", "none");
  emit_action_effect("permission-check", "listener-ready", "succeeded", "none");
}

// Whether --no-polish gets past a polish back-end that cannot start: translation and the
// enhanced key need the back-end whatever it says.
bool no_polish_would_do(const ListenArgs& args, const ListenChoices& c) {
  return !args.translate && !c.enhanced.has_value();
}

// The embedded worker client, created now and started by the first polish or translation.
Result<LabeledPolisher> prepare_embedded_polisher(const ListenArgs& args, const ListenChoices& c) {
  auto path =
      embedded_model_file(args.polish.embedded_model_id, args.polish.embedded_model_path, no_polish_would_do(args, c));
  if (!path) return std::unexpected(std::move(path.error()));
  auto lazy = polish::LazyEmbeddedPolisher::create(
      *path, std::string(template_or_default(c.template_id).system_prompt),
      std::chrono::duration_cast<std::chrono::milliseconds>(c.timeouts.polish), c.gpu_layers);
  if (!lazy) return std::unexpected(with_way_on(lazy.error(), BackendKind::Embedded, no_polish_would_do(args, c)));
  err_line("polish backend: embedded; CPU-only worker spawn deferred until first polish/translate");
  return LabeledPolisher{std::move(*lazy), args.polish.embedded_model_id};
}

// The embedded polisher when a session can use it, then the Whisper model.
Result<ListenModels> load_models(Runtime& runtime, const ListenArgs& args, const ListenChoices& c) {
  ListenModels models;
  if (c.fixture) {
    log::info("daemon.fixture",
              "KORIN_FIXTURE_TRANSCRIPT is set: audio capture and the Whisper load are skipped; a release emits and "
              "injects the fixed transcript through the pipeline");
    return models;
  }
  const bool can_polish = polishing_can_happen(c.template_id, args.no_polish, c.enhanced.has_value());
  if (needs_embedded_polisher(c.backend, args.translate, can_polish)) {
    auto polisher = prepare_embedded_polisher(args, c);
    if (!polisher) return std::unexpected(std::move(polisher.error()));
    models.warm_polisher = std::move(*polisher);
  }
  auto loaded = load_whisper_model(runtime, args.model, args.language, args.vocab);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  models.engine = std::move(*loaded);
  return models;
}

// What this session runs with and on, for the log.
void log_session_resources(const ListenArgs& args, bool embedded_prepared, std::int32_t gpu_layers) {
  const std::uint64_t host_cores = available_parallelism().value_or(0);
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

// The inject mode of each hotkey, announced on standard error.
StartupInjectModes announce_inject_modes(const ListenArgs& args) {
  const auto modes = resolve_startup_inject_modes(args.inject_mode, args.inject_mode_quick, args.inject_mode_enhanced);
  err_line(fmt::format("inject strategies: quick={}, enhanced={}", inject::debug_name(modes.quick),
                       inject::debug_name(modes.enhanced)));
  return modes;
}

// The chat endpoint: the back-end resolution's unless it is skipped; announced on standard
// error once known.
Result<PolishRoute> resolve_polish_route(Runtime& runtime, const ListenArgs& args, const ListenChoices& c) {
  PolishRoute route{args.polish.polish_endpoint, std::nullopt};
  if (!skips_backend_resolution(c.backend, args.no_polish, c.enhanced.has_value())) {
    auto config = bundled_ollama_config(args.polish.polish_endpoint, c.backend);
    auto outcome =
        take_task_output(runtime.spawn_blocking([config] { return polish::resolve_polish_backend(config); }));
    const auto failed = [&](const Error& error) {
      return std::unexpected(with_way_on(error, c.backend, no_polish_would_do(args, c)));
    };
    if (!outcome) return failed(Error(fmt::format("polish backend: {}", outcome.error().text)));
    if (!*outcome) return failed(polish_backend_error(outcome->error()));
    route.resolved = std::move(**outcome);
    route.endpoint = route.resolved->endpoint;
  }
  if (c.backend == BackendKind::Embedded) {
    err_line("polish backend: embedded → bundled llama.cpp worker");
  } else {
    err_line(fmt::format("polish backend: {} → {}", polish::debug_name(c.backend), route.endpoint));
  }
  return route;
}

// The recovery store. Without the key nothing is spooled and nothing can be retried; the
// daemon still runs.
std::optional<RecoveryStore> open_recovery(bool enabled) {
  if (!enabled) return std::nullopt;
  auto store = load_recovery_store();
  if (!store) {
    err_line(
        fmt::format("⚠  encrypted recovery unavailable; recordings remain in memory only: {}", store.error().text()));
    return std::nullopt;
  }
  announce_leftover_records(*store);
  return std::move(*store);
}

WorkerChannels make_worker_channels() {
  auto [commands_tx, commands] = channel<WorkerCommand>();
  auto [retries_tx, retries] = channel<RecoveryRetry>();
  return {std::move(commands_tx), std::move(commands), std::move(retries_tx), std::move(retries)};
}

// The state the control socket serves: the live settings and the senders into the worker.
SharedIpcContext make_ipc_context(const ListenArgs& args, const ListenChoices& c, const StartupInjectModes& modes,
                                  const PolishRoute& route, const WorkerChannels& channels, bool retries) {
  RuntimeConfig config{
      .hotkey = hotkey_label(c.quick),
      .enhanced_hotkey = c.enhanced ? std::optional(hotkey_label(*c.enhanced)) : std::nullopt,
      .model = args.model,
      .language = args.language,
      .translate = args.translate,
      .inject_mode_quick = std::string(inject::canonical_name(modes.quick)),
      .inject_mode_enhanced = std::string(inject::canonical_name(modes.enhanced)),
      .polish_backend = std::string(backend_value_name(args.polish.polish_backend)),
      .polish_endpoint = route.endpoint,
      .polish_model = args.polish.polish_model,
      .polish_template = c.template_id,
      .no_polish = args.no_polish,
  };
  return std::make_shared<IpcContext>(channels.commands_tx, retries ? std::optional(channels.retries_tx) : std::nullopt,
                                      route.resolved ? route.resolved->server_pid() : std::nullopt, std::move(config));
}

// The control socket, bound before the socket line is printed (a client may connect as
// soon as it reads it), and the shutdown task. Both ways out (that task and the IPC watchdog)
// end through the same exit, which first lets a pending `shutdown` reply reach its client.
// True when the control socket was bound.
bool start_control(Runtime& runtime, const StateDir& dir, const std::string& socket_path,
                   const SharedIpcContext& context) {
  auto bound = ipc::spawn_ipc_server(runtime.io(), socket_path, context, ipc::default_dispatch_hooks(), dir.fd.get());
  const bool listening = bound.has_value();
  spawn_shutdown_task(runtime, std::move(bound), context->shutdown_notify, context,
                      [](int) { ipc::exit_after_shutdown_replies(); });
  return listening;
}

// Loads the chat model before the first dictation; nothing waits for it.
void start_polish_warmup(Runtime& runtime, const ListenArgs& args, const ListenChoices& c, const PolishRoute& route) {
  if (c.backend == BackendKind::Embedded || !route.resolved || c.template_id == kNoPolishTemplateId) return;
  runtime.spawn_detached("polish-warmup", [endpoint = route.endpoint, model = args.polish.polish_model] {
    polish::polish_warmup(endpoint, model);
  });
}

// The thread that runs the sessions: the fixture worker, or the dictation worker.
Result<std::thread> spawn_worker(Runtime& runtime, const ListenArgs& args, const ListenChoices& c,
                                 const StartupInjectModes& modes, const PolishRoute& route, ListenModels models,
                                 WorkerChannels& channels, const SharedIpcContext& context,
                                 const std::shared_ptr<inject::Injector>& injector,
                                 std::optional<RecoveryStore> recovery) {
  if (c.fixture) {
    FixtureWorkerSetup setup{
        .runtime = &runtime,
        .commands = std::move(channels.commands),
        .transcript = *c.fixture,
        .inject_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.timeouts.inject),
        .context = context,
        .injector = injector,
        .emit_transcripts = args.emit_transcripts || args.print_only,  // its final lines only
        .activation_mode = args.activation_mode,
        .quick_mode = modes.quick,
        .enhanced_mode = modes.enhanced,
    };
    auto worker =
        spawn_named("korin-fixture", [setup = std::move(setup)]() mutable { fixture_worker_main(std::move(setup)); });
    if (!worker) return std::unexpected(std::move(worker.error()).context("spawn fixture worker thread"));
    return worker;
  }
  DictationWorkerSetup setup{
      .settings =
          {
              .polish_endpoint = route.endpoint,
              .polish_model = args.polish.polish_model,
              .polish_template = c.template_id,
              .embedded_model_id = args.polish.embedded_model_id,
              .stt_model = args.model,
              .embedded_model_path = args.polish.embedded_model_path,
              .input_device = args.input_device,
              .stage_timeouts = c.timeouts,
              .max_seconds = args.max_seconds,
              .vad_silence_secs = args.vad_silence_secs,
              .polish_backend = c.backend,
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
      .runtime = &runtime,
      .command_sender = channels.commands_tx,
      .commands = std::move(channels.commands),
      .retries = std::move(channels.retries),
      .warm_polisher = std::move(models.warm_polisher),
      .context = context,
      .engine = std::move(models.engine),
      .injector = injector,
      .recovery = std::move(recovery),
  };
  auto worker =
      spawn_named("korin-pipeline", [setup = std::move(setup)]() mutable { dictation_worker_main(std::move(setup)); });
  if (!worker) return std::unexpected(std::move(worker.error()).context("spawn worker thread"));
  return worker;
}

// The main thread becomes the hotkey listener; when it cannot listen, it parks.
void run_listener(const ListenChoices& c, const ListenArgs& args, const WorkerCommandSender& commands,
                  std::shared_ptr<KeyLedger> ledger, bool types) {
  std::vector<HotkeyBinding> bindings{{HotkeyKind::Quick, c.quick}};
  if (c.enhanced) bindings.push_back({HotkeyKind::Enhanced, *c.enhanced});
  HotkeyListenerOptions listener_options;
  // Lets a watcher (and the tests) know when key events start to count.
  listener_options.on_ready = [] { log::debug("daemon.hotkey", "global hotkey listener recording"); };
  listener_options.ledger = std::move(ledger);
  // A tap is a press and its release: a key held past the auto-repeat delay is still one tap.
  listener_options.repeats_press = args.activation_mode != ActivationMode::TapToToggle;
  listener_options.typed_while_held = types && args.stream_phrases;
  auto listened = run_hotkey_listener(
      [tx = commands](WorkerCommandKind kind, HotkeyKind which) { send_worker_command(tx, kind, which); },
      std::move(bindings), listener_options);
  if (!listened) park_forever();
}

}  // namespace

Status run_listen(HotkeySpec quick, std::optional<HotkeySpec> enhanced, BackendKind backend,
                  std::int32_t embedded_n_gpu_layers, StageTimeouts timeouts, ListenArgs args) {
  // One daemon per state directory.
  auto lock = acquire_daemon_lock();
  if (!lock) return std::unexpected(to_startup_error(lock.error()));
  ListenChoices choices{std::move(quick),
                        std::move(enhanced),
                        backend,
                        embedded_n_gpu_layers,
                        timeouts,
                        fixture_transcript_from(std::getenv("KORIN_FIXTURE_TRANSCRIPT")),
                        {}};

  std::optional<Runtime> runtime;
  if (auto built = build_runtime(runtime); !built) return built;
  choices.template_id = resolve_polish_template(args.polish.polish_template);
  report_permissions();

  auto models = load_models(*runtime, args, choices);
  if (!models) return std::unexpected(std::move(models.error()));
  log_session_resources(args, models->warm_polisher.has_value(), embedded_n_gpu_layers);
  const auto modes = announce_inject_modes(args);

  // The injector, unless text only goes to standard output.
  // The injector and the listener share what tells the daemon's own key events from the user's.
  auto ledger = std::make_shared<KeyLedger>();
  std::shared_ptr<inject::Injector> injector;
  if (!args.print_only) injector = init_injector(ledger);

  auto route = resolve_polish_route(*runtime, args, choices);
  if (!route) {
    injector.reset();
    return std::unexpected(std::move(route.error()));
  }
  auto recovery = open_recovery(args.recovery_spool);
  auto channels = make_worker_channels();
  auto context = make_ipc_context(args, choices, modes, *route, channels, recovery && !choices.fixture);

  // In the directory the lock was taken in: checked once, held open since.
  const StateDir& dir = lock->dir();
  const std::string socket_path = (dir.path / kSocketFileName).string();
  const bool socket_bound = start_control(*runtime, dir, socket_path, context);
  start_polish_warmup(*runtime, args, choices, *route);

  auto worker = spawn_worker(*runtime, args, choices, modes, *route, std::move(*models), channels, context, injector,
                             std::move(recovery));
  if (!worker) return std::unexpected(std::move(worker.error()));

  // The banner and the socket line, once everything a client or a hotkey reaches is running;
  // front ends connect on the socket line, so it names only a socket that is there. The path
  // comes from the environment: a line break in it must not start a line of its own.
  const std::string socket_line =
      socket_bound ? out::escape_continuation_lines(fmt::format("ipc socket: {}", socket_path)) + "\n" : "";
  out::write(fmt::format("{}\n{}{}", listening_banner(args.activation_mode, choices.quick, args.max_seconds),
                         socket_line, kStartupHint));

  run_listener(choices, args, channels.commands_tx, std::move(ledger), injector != nullptr);
  worker->detach();
  return {};
}

}  // namespace korin::daemon
