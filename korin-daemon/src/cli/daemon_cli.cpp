/*
 * Defines the option tables of the record, listen and devices subcommands as compile-time data and
 * turns a command line into the typed settings of the chosen one. Arguments and an environment
 * snapshot go through parse_command_line against these tables, and the resulting Matches is then
 * emptied field by field into an args struct. The tables and the conversion functions are tied
 * only by id strings and value types, so a change to an option has to be made in both. Conversion
 * does not stop at a missing value: the first error is remembered, later reads yield empty values,
 * and the half-filled struct is dropped at the end. Help, version and usage errors come back as a
 * ParseExit instead of a command.
 */
#include "cli/daemon_cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "korin/core/polish_templates.hpp"
#include "korin/polish/chat.hpp"
#include "korin/polish/embedded.hpp"

namespace korin::daemon::cli {

namespace {

using K = ValueKind;

// The decimal text of `N` in static storage: an option's default written from its number.
template <std::uint64_t N>
struct DecimalText {
  // Held as a static member because kText is a view into it: the characters must outlive the
  // option tables that point at them. The lambda returns the whole buffer together with the used
  // length, since the size of the array cannot depend on the digits found.
  static constexpr auto kDigits = [] {
    // Twenty characters hold the largest 64-bit unsigned value, 18446744073709551615, with no room
    // needed for a terminator because the length is kept apart.
    std::array<char, 20> digits{};
    std::size_t size = 0;
    // Writes the lowest digit first, so 300 is stored as 0, 0, 3. The size == 0 test forces one
    // pass for N = 0, which gives the text 0 instead of an empty string.
    for (std::uint64_t v = N; size == 0 || v != 0; v /= 10) digits[size++] = static_cast<char>('0' + v % 10);
    // Reverses only the digits in use, turning 0, 0, 3 into 300. Reversing the full array would
    // move the unused zero bytes to the front, where kText begins.
    std::reverse(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(size));
    return std::pair{digits, size};
  }();
  // The view is bounded by the stored size and is not null-terminated by design, so it must be
  // used with its length.
  static constexpr std::string_view kText{kDigits.first.data(), kDigits.second};
};

// The four timeout defaults are derived from kDefaultStageTimeouts so that the help and the parsed
// default cannot drift from that constant. The bare count() becomes the option text, so those
// durations have to be counted in seconds, the unit the options promise. A negative count would
// not compile, because the template parameter is unsigned.
constexpr std::string_view kSttTimeoutDefault = DecimalText<kDefaultStageTimeouts.stt.count()>::kText;
constexpr std::string_view kTranslateTimeoutDefault = DecimalText<kDefaultStageTimeouts.translate.count()>::kText;
constexpr std::string_view kPolishTimeoutDefault = DecimalText<kDefaultStageTimeouts.polish.count()>::kText;
constexpr std::string_view kInjectTimeoutDefault = DecimalText<kDefaultStageTimeouts.inject.count()>::kText;

constexpr std::string_view kPolishBackendHelp =
    "Where polish runs. `embedded` uses Korin's bundled llama.cpp worker. `system` probes --polish-endpoint. "
    "`remote` uses --polish-endpoint verbatim. `auto` / `bundled` are legacy Ollama modes and require an Ollama "
    "binary to ship";
constexpr std::string_view kEmbeddedModelIdHelp = "Curated embedded GGUF model id";
constexpr std::string_view kEmbeddedModelPathHelp = "Absolute path to a user-supplied GGUF for embedded polish";
constexpr std::string_view kGpuLayersHelp =
    "Number of embedded llama.cpp model layers to offload to GPU. -1 = Auto, 0 = CPU-only. Defaults to "
    "KORIN_EMBEDDED_N_GPU_LAYERS or 0";

// Options that record and listen share word for word.
constexpr OptionSpec kPolishEndpointOption =
    OptionSpec{.id = "polish_endpoint", .kind = K::Text, .default_value = polish::kDefaultPolishEndpoint};
// The shared options are whole OptionSpec constants copied into both tables, so record and listen
// cannot differ in default or help. polish_args reads these same ids for both subcommands, so
// dropping one that has a default from either table would make that subcommand report a missing
// argument.
constexpr OptionSpec kPolishModelOption =
    OptionSpec{.id = "polish_model", .kind = K::Text, .default_value = polish::kDefaultPolishModel};
// The parser keeps the chosen name as a string, and polish_args later maps it with
// polish_backend_from_name. The default has to be one of kPolishBackendValues and known to that
// function, or running without the option would end in a usage error.
constexpr OptionSpec kPolishBackendOption = OptionSpec{.id = "polish_backend",
                                                       .kind = K::Choice,
                                                       .help = kPolishBackendHelp,
                                                       .default_value = "embedded",
                                                       .choices = kPolishBackendValues};
constexpr OptionSpec kEmbeddedModelIdOption = OptionSpec{.id = "embedded_model_id",
                                                         .kind = K::Text,
                                                         .help = kEmbeddedModelIdHelp,
                                                         .default_value = polish::kDefaultEmbeddedModelId};
// There is no default, so an absent option stays an empty optional in PolishArgs and can be told
// apart from a path that was given.
constexpr OptionSpec kEmbeddedModelPathOption =
    OptionSpec{.id = "embedded_model_path", .kind = K::Path, .help = kEmbeddedModelPathHelp};
// The signed kind matters here: it lets the parser accept -1 as a separate argument after the
// option name, where it would otherwise look like another option. With no default in the table,
// not given and an explicit 0 remain distinct for the code that reads the settings.
constexpr OptionSpec kGpuLayersOption =
    OptionSpec{.id = "embedded_n_gpu_layers", .kind = K::I32, .help = kGpuLayersHelp};

// The ids must match the strings read in record_args, and the kind must fit the type asked for
// there: U64 for std::uint64_t, Text and Choice for std::string, Path for a filesystem path, Flag
// for bool. The compiler checks neither. A wrong id shows up as a missing or silently empty value,
// and a wrong kind makes std::get throw. The polish_template entry is written out in both tables
// because its help text differs, though polish_args reads it for both.
constexpr std::array kRecordOptions{
    OptionSpec{.id = "delay", .kind = K::U64, .default_value = "3"},
    OptionSpec{.id = "seconds", .kind = K::U64, .default_value = "5"},
    OptionSpec{.id = "model", .kind = K::Text, .default_value = "base.en"},
    OptionSpec{.id = "vocab",
               .kind = K::Text,
               .help = "Custom vocabulary term to bias transcription toward (issue #351). Repeatable. See `listen "
                       "--help` for details",
               .repeatable = true},
    OptionSpec{.id = "print_only", .kind = K::Flag},
    OptionSpec{.id = "save_wav", .kind = K::Path},
    OptionSpec{.id = "no_transcribe", .kind = K::Flag},
    OptionSpec{.id = "no_polish", .kind = K::Flag},
    kPolishEndpointOption,
    kPolishModelOption,
    OptionSpec{.id = "polish_template",
               .kind = K::Text,
               .help = "Polish prompt template slug. One of `korin_core::polish_templates::POLISH_TEMPLATES` ids "
                       "(`casual`, `formal`, `technical`, `bullets`, `concise`, `email`, `no-polish`). Unknown "
                       "values fall back to the default. `no-polish` skips the LLM call entirely",
               .default_value = kDefaultTemplateId},
    kPolishBackendOption,
    kEmbeddedModelIdOption,
    kEmbeddedModelPathOption,
    kGpuLayersOption,
    OptionSpec{.id = "input_device",
               .kind = K::Text,
               .help = "Force a specific input device of the audio-capture layer, chosen by name. Run `korin-daemon "
                       "devices` to see options. Useful on Linux when the `default` device routes to the wrong "
                       "source (e.g. `pipewire` instead of HDMI monitor)"},
    OptionSpec{.id = "stt_timeout_secs",
               .kind = K::U64,
               .help = "STT per-stage timeout floor in seconds. The effective STT budget scales up with clip length "
                       "on slow CPUs; this is the minimum",
               .default_value = kSttTimeoutDefault},
    OptionSpec{.id = "translate_timeout_secs",
               .kind = K::U64,
               .help = "Translate per-stage timeout in seconds",
               .default_value = kTranslateTimeoutDefault},
    OptionSpec{.id = "polish_timeout_secs",
               .kind = K::U64,
               .help = "Polish per-stage timeout in seconds",
               .default_value = kPolishTimeoutDefault},
    OptionSpec{.id = "inject_timeout_secs",
               .kind = K::U64,
               .help = "Inject per-stage timeout in seconds",
               .default_value = kInjectTimeoutDefault},
};

constexpr std::string_view kKeyHelp =
    "Quick-mode hotkey: hold to record, release to transcribe + paste. Runs Whisper only — no LLM polish — for "
    "the fastest path";
// Long help replaces the short help under --help and is not appended to it, so the first paragraph
// is repeated here. An edit to the short text has to be made in both strings.
constexpr std::string_view kKeyLongHelp =
    "Quick-mode hotkey: hold to record, release to transcribe + paste. Runs Whisper only — no LLM polish — for "
    "the fastest path.\n"
    "\n"
    "Accepts the legacy single-key names (`f1`–`f12`, `right-shift`, `right-control`, `right-alt`, `right-meta`, "
    "`caps-lock`, `scroll-lock`). The front end's alpha.6 hotkey picker also emits canonical chord forms like "
    "`Cmd+Shift+Space`; those are bound as chords and fire when their main key is pressed while their modifiers "
    "are held. A value that cannot be bound (a bare key without a modifier, or a key the listener cannot name) "
    "falls back to the default (`f8`) at start-up with a warning line, so hand-editing a bad value into the daemon "
    "config won't crash launch.";
constexpr std::string_view kEmitTranscriptsHelp =
    "Emit raw / polished / partial transcript text to stdout so a host process (the GUI) can parse them. OFF by "
    "default — transcripts are user speech and must not leak to logs or stdout unless someone explicitly asks for "
    "them. Also flips on when the env var `KORIN_EMIT_TRANSCRIPTS=1` is set (the korin-app GUI sets this when "
    "spawning the daemon child)";
constexpr std::string_view kEmitTranscriptsLongHelp =
    "Emit raw / polished / partial transcript text to stdout so a host process (the GUI) can parse them. OFF by "
    "default — transcripts are user speech and must not leak to logs or stdout unless someone explicitly asks for "
    "them. Also flips on when the env var `KORIN_EMIT_TRANSCRIPTS=1` is set (the korin-app GUI sets this when "
    "spawning the daemon child).\n"
    "\n"
    "What gets emitted when on: `raw ⟶ <text>`, `final ⟶ <text>`, and `[partial] <text>` lines. Structural "
    "events (`[evt] recording`, `[lvl] …`, timing summaries) are always emitted — they carry no transcript "
    "content.";

// Same contract as the record table, here with listen_args. Entries that set env take their value
// from the command line first, then the variable, then the default, and their variable must also
// be listed in read_bound_env to be seen at all. For emit_transcripts there are three cases:
// absent everywhere gives false, the bare option gives true through missing_value, and a word
// after it is read as a boolean.
constexpr std::array kListenOptions{
    OptionSpec{.id = "key", .kind = K::Text, .help = kKeyHelp, .long_help = kKeyLongHelp, .default_value = "f8"},
    OptionSpec{.id = "enhanced_key",
               .kind = K::Text,
               .help = "Enhanced-mode hotkey: hold to record, release to transcribe, polish via the configured "
                       "backend, then paste. Optional — leave unset to have only the quick hotkey. Same accepted "
                       "forms as `--key`"},
    OptionSpec{.id = "model", .kind = K::Text, .default_value = "base.en"},
    OptionSpec{.id = "language",
               .kind = K::Text,
               .help = "ISO-639-1 language code (`en`, `pt`, `de`, `ja`, ...) or `auto` for Whisper auto-detect. "
                       "Only meaningful with a multilingual model",
               .default_value = "auto"},
    OptionSpec{.id = "vocab",
               .kind = K::Text,
               .help = "Custom vocabulary term to bias transcription toward (issue #351). Repeatable: pass `--vocab "
                       "Tessaline --vocab \"Halvane\"` to add several. The collected terms are compiled into a "
                       "Whisper initial-prompt primer so the decoder spells the user's domain terms / names / "
                       "acronyms correctly. Empty by default",
               .repeatable = true},
    OptionSpec{.id = "translate",
               .kind = K::Flag,
               .help = "Translate the transcript to English as a separate LLM stage AFTER transcription (Whisper "
                       "transcribes in the spoken/forced language; this does not touch the STT pass). Independent "
                       "of polish"},
    OptionSpec{.id = "print_only", .kind = K::Flag, .help = "Print to stdout instead of typing into the focused field"},
    OptionSpec{.id = "no_polish",
               .kind = K::Flag,
               .help = "Skip polish for the *quick* hotkey. The enhanced hotkey always polishes regardless of this "
                       "flag"},
    kPolishEndpointOption,
    kPolishModelOption,
    OptionSpec{.id = "polish_template",
               .kind = K::Text,
               .help = "Polish prompt template slug. See `record --help` for the list. `no-polish` skips the LLM "
                       "call entirely (overrides the per-mode polish toggle)",
               .default_value = kDefaultTemplateId},
    kPolishBackendOption,
    kEmbeddedModelIdOption,
    kEmbeddedModelPathOption,
    kGpuLayersOption,
    OptionSpec{.id = "max_seconds",
               .kind = K::U64,
               .help = "Maximum seconds a single hold can record. Past this the capture stops itself even if the "
                       "key is still down — the buffered audio so far is flushed (never dropped), the cap is just a "
                       "safety net for a stuck or runaway hold. Default 300 (5 min) is generous enough that normal "
                       "long dictation is never cut off (issue #350). Override env: KORIN_MAX_SECONDS",
               .default_value = "300",
               .env = kMaxSecondsEnv},
    OptionSpec{.id = "vad_silence_secs",
               .kind = K::U64,
               .help = "Trailing-silence (hangover) before the VAD ends an utterance: auto-stop after this many "
                       "seconds of continuous detected silence. Default 5 s is forgiving enough that a natural "
                       "mid-sentence pause for breath or thinking doesn't cut the user off, while still ending a "
                       "finished utterance promptly (issue #350). Set to 0 to disable VAD entirely (strict "
                       "push-to-talk). Override env: KORIN_VAD_SILENCE_SECS",
               .default_value = "5",
               .env = kVadSilenceSecsEnv},
    OptionSpec{.id = "activation_mode",
               .kind = K::Choice,
               .help = "How the hotkey drives a capture session. `hold-to-talk` (default, unchanged) records while "
                       "the hotkey is held and transcribes on release. `tap-to-toggle` (issue #354) records on the "
                       "first tap of a hotkey and stops on the second tap of the same hotkey — handy for long "
                       "dictation and accessibility (no sustained hold). The VAD auto-stop (`--vad-silence-secs`) "
                       "and `--max-seconds` cap remain backstops in both modes. Applies globally to both hotkeys. "
                       "Override env: KORIN_ACTIVATION_MODE",
               .default_value = "hold-to-talk",
               .env = kActivationModeEnv,
               .choices = kActivationModeValues},
    OptionSpec{.id = "inject_mode",
               .kind = K::Text,
               .help = "Fallback inject mode applied to both hotkeys when the per-mode overrides below are unset. "
                       "One of: `keystroke` (types the text character by character through the keyboard "
                       "synthesizer), `clipboard` (writes it to the clipboard and sends Cmd+V), `clipboard-only` "
                       "(writes it to the clipboard without pasting). Clipboard is faster + reliable",
               .default_value = "clipboard"},
    OptionSpec{.id = "inject_mode_quick",
               .kind = K::Text,
               .help = "Override inject mode for the quick hotkey. Defaults to `--inject-mode` when unset"},
    OptionSpec{.id = "inject_mode_enhanced",
               .kind = K::Text,
               .help = "Override inject mode for the enhanced hotkey. Defaults to `--inject-mode` when unset"},
    OptionSpec{.id = "stream_phrases",
               .kind = K::Flag,
               .help = "Stream-by-phrase dictation (opt-in). When set, the daemon transcribes and injects each "
                       "*phrase* (speech between natural pauses ≈ 600 ms) as the user pauses, instead of injecting "
                       "the whole transcript once on release. OFF by default — the existing end-inject path is "
                       "unchanged. Pairs best with polish off"},
    OptionSpec{.id = "voice_commands",
               .kind = K::Flag,
               .help = "Voice commands (opt-in, issue #352). When set, a conservative literal set of spoken commands "
                       "is rewritten in the final transcript before injection: \"new line\" → newline, \"new "
                       "paragraph\" → blank line, \"period\"/\"full stop\" → \".\", \"comma\" → \",\", \"question "
                       "mark\" → \"?\", \"exclamation mark\"/\"exclamation point\" → \"!\". Applied AFTER polish so "
                       "the mapping is deterministic regardless of how the LLM rewrote punctuation. OFF by default. "
                       "Only whole-token phrases map (never inside a larger word). Not applied on the streaming "
                       "(`--stream-phrases`) path. See `korin_core::voice_commands`"},
    OptionSpec{.id = "input_device",
               .kind = K::Text,
               .help = "Force a specific input device of the audio-capture layer, chosen by name. Run `korin-daemon "
                       "devices` to see options. On Linux the `default` ALSA device routes through PipeWire/Pulse, "
                       "which frequently picks the wrong source — use `pipewire` or `pulse` explicitly to be safe"},
    OptionSpec{.id = "emit_transcripts",
               .kind = K::OptionalBool,
               .help = kEmitTranscriptsHelp,
               .long_help = kEmitTranscriptsLongHelp,
               .default_value = "false",
               .env = kEmitTranscriptsEnv,
               .missing_value = "true"},
    OptionSpec{.id = "recovery_spool",
               .kind = K::Flag,
               .help = "Persist an encrypted local audio recovery spool while recording. The GUI enables this only "
                       "when transcript history persistence is enabled. If the OS credential vault is unavailable, "
                       "capture stays RAM-only and the daemon reports the reduced recovery guarantee"},
    OptionSpec{.id = "stt_timeout_secs",
               .kind = K::U64,
               .help = "STT (Whisper transcribe) per-stage timeout FLOOR in seconds. The effective budget scales up "
                       "with clip length on slow (CPU-only) hosts; this is the minimum. On overrun the pipeline cycle "
                       "is aborted, the GUI shows the transcribe-timeout banner, and no text is injected",
               .default_value = kSttTimeoutDefault},
    OptionSpec{.id = "translate_timeout_secs",
               .kind = K::U64,
               .help = "Translate (LLM → English) per-stage timeout in seconds. On overrun the translate future is "
                       "dropped and the pipeline continues with the untranslated (native-language) transcript",
               .default_value = kTranslateTimeoutDefault},
    OptionSpec{.id = "polish_timeout_secs",
               .kind = K::U64,
               .help = "Polish (LLM cleanup) per-stage timeout in seconds. On overrun the polish future is dropped "
                       "(cancelling the in-flight HTTP exchange) and the raw transcript is injected instead, tagged "
                       "`polish.result = fallback-timeout`",
               .default_value = kPolishTimeoutDefault},
    OptionSpec{.id = "inject_timeout_secs",
               .kind = K::U64,
               .help = "Inject (paste / keystroke / AX-API write) per-stage timeout in seconds. On overrun the "
                       "inject call is cancelled; no text appears in the focused field. There is no retry — partial "
                       "inject would race the worker's eventual real send",
               .default_value = kInjectTimeoutDefault},
};

// The names are compared as text in to_daemon_command, so a new subcommand needs a branch there as
// well as an entry here. The empty span for devices means it takes no options of its own.
constexpr std::array kSubcommands{
    SubcommandSpec{"record",
                   "Record for a fixed window after a short delay, transcribe, and type the result into whatever "
                   "text field is focused",
                   kRecordOptions},
    SubcommandSpec{"listen", "Register a global hotkey; hold it to record, release to transcribe + paste",
                   kListenOptions},
    SubcommandSpec{
        "devices", "List every available input device plus the default one that the audio-capture layer will pick", {}},
};

// Holds only views and spans into the constants above. They all have static storage, so the
// reference handed out by daemon_command_spec stays valid for the whole run.
constexpr CommandSpec kDaemonCli{"korin-daemon", kDaemonVersion, "Korin daemon — voice dictation pipeline",
                                 kSubcommands};

// Takes values out of the matches in field order; the first missing value ends the run.
class Taker {
 public:
  // Keeps a reference and empties the Matches as it goes, so that object must outlive the Taker
  // and its values should not be used afterwards.
  explicit Taker(Matches& matches) : matches_(matches) {}

  // Returns a default-constructed T on failure so that callers can fill a struct straight through
  // without testing each field. Such a value is only a placeholder, and the caller must look at
  // error() before using the struct.
  template <typename T>
  T required(std::string_view id) {
    auto v = optional<T>(id);
    // The !error_ test keeps the first failure. Without it each later required field, which also
    // comes back empty once an error is set, would overwrite the message with its own id.
    if (!v && !error_) error_ = fmt::format("the following required argument was not provided: {}", id);
    return v ? std::move(*v) : T{};
  }

  // An absent id, or one with an empty value list, is a normal empty result and sets no error.
  // Only the first value of an entry is returned. Since the entry is removed, an id can be read
  // once: a second read finds nothing.
  template <typename T>
  std::optional<T> optional(std::string_view id) {
    if (error_) return std::nullopt;
    auto it = matches_.values.find(id);
    if (it == matches_.values.end() || it->second.empty()) return std::nullopt;
    // The value is moved out before the erase, which destroys the vector holding it. T has to be
    // the exact alternative stored for the option's kind, because std::get throws
    // std::bad_variant_access on any other.
    T value = std::get<T>(std::move(it->second.front()));
    matches_.values.erase(it);
    return value;
  }

  // A switch that was not given has no entry and reads as false, so this never sets an error.
  bool flag(std::string_view id) { return optional<bool>(id).value_or(false); }

  // For repeatable options: returns the values in stored order, and an empty vector when there are
  // none, which is not an error. The values must be strings, so it suits the Text and Choice kinds
  // only.
  std::vector<std::string> all(std::string_view id) {
    std::vector<std::string> out;
    if (error_) return out;
    if (auto it = matches_.values.find(id); it != matches_.values.end()) {
      for (auto& v : it->second) out.push_back(std::get<std::string>(std::move(v)));
      matches_.values.erase(it);
    }
    return out;
  }

  // Enum is deduced from the converter passed in, so callers do not name it. The option is read as
  // its text name first and then looked up.
  template <typename Enum>
  Enum choice(std::string_view id, std::optional<Enum> (*from_name)(std::string_view)) {
    auto name = required<std::string>(id);
    // Leaves before the lookup because name is only a placeholder after a failure. Looking up the
    // empty string could replace the first error with one about this id.
    if (error_) return Enum{};
    auto value = from_name(name);
    // Reached when a name is present but the converter does not know it, for instance when a
    // choices table lists a name its from_name function lacks. It is reported with the same text
    // as an absent option.
    if (!value) error_ = fmt::format("the following required argument was not provided: {}", id);
    return value.value_or(Enum{});
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  Matches& matches_;
  std::optional<std::string> error_;
};

// Used by both record_args and listen_args, so both tables must offer these ids. The model path
// and the GPU layer count are read as optional because they have no default, while the rest are
// required and rely on theirs.
PolishArgs polish_args(Taker& t) {
  PolishArgs a;
  a.polish_endpoint = t.required<std::string>("polish_endpoint");
  a.polish_model = t.required<std::string>("polish_model");
  a.polish_template = t.required<std::string>("polish_template");
  a.polish_backend = t.choice("polish_backend", polish_backend_from_name);
  a.embedded_model_id = t.required<std::string>("embedded_model_id");
  a.embedded_model_path = t.optional<std::filesystem::path>("embedded_model_path");
  a.embedded_n_gpu_layers = t.optional<std::int32_t>("embedded_n_gpu_layers");
  return a;
}

// All four options carry a default in both tables, so a missing one points to a Matches that was
// not produced from these tables.
StageTimeoutArgs stage_timeout_args(Taker& t) {
  StageTimeoutArgs a;
  a.stt_timeout_secs = t.required<std::uint64_t>("stt_timeout_secs");
  a.translate_timeout_secs = t.required<std::uint64_t>("translate_timeout_secs");
  a.polish_timeout_secs = t.required<std::uint64_t>("polish_timeout_secs");
  a.inject_timeout_secs = t.required<std::uint64_t>("inject_timeout_secs");
  return a;
}

// The order of reads decides which option an error names. A Matches for record with no values at
// all fails at delay, so the message names delay and the later reads return empty values without
// adding to it.
RecordArgs record_args(Taker& t) {
  RecordArgs a;
  a.delay = t.required<std::uint64_t>("delay");
  a.seconds = t.required<std::uint64_t>("seconds");
  a.model = t.required<std::string>("model");
  a.vocab = t.all("vocab");
  a.print_only = t.flag("print_only");
  a.save_wav = t.optional<std::filesystem::path>("save_wav");
  a.no_transcribe = t.flag("no_transcribe");
  a.no_polish = t.flag("no_polish");
  a.polish = polish_args(t);
  a.input_device = t.optional<std::string>("input_device");
  a.stage_timeouts = stage_timeout_args(t);
  return a;
}

// Options without a default, such as enhanced_key and the two per-hotkey inject modes, stay empty
// here. Falling back from an unset per-hotkey mode to inject_mode is left to the user of the
// settings.
ListenArgs listen_args(Taker& t) {
  ListenArgs a;
  a.key = t.required<std::string>("key");
  a.enhanced_key = t.optional<std::string>("enhanced_key");
  a.model = t.required<std::string>("model");
  a.language = t.required<std::string>("language");
  a.vocab = t.all("vocab");
  a.translate = t.flag("translate");
  a.print_only = t.flag("print_only");
  a.no_polish = t.flag("no_polish");
  a.polish = polish_args(t);
  a.max_seconds = t.required<std::uint64_t>("max_seconds");
  a.vad_silence_secs = t.required<std::uint64_t>("vad_silence_secs");
  a.activation_mode = t.choice("activation_mode", activation_mode_from_name);
  a.inject_mode = t.required<std::string>("inject_mode");
  a.inject_mode_quick = t.optional<std::string>("inject_mode_quick");
  a.inject_mode_enhanced = t.optional<std::string>("inject_mode_enhanced");
  a.stream_phrases = t.flag("stream_phrases");
  a.voice_commands = t.flag("voice_commands");
  a.input_device = t.optional<std::string>("input_device");
  // Read as required, unlike the plain flags, because this option has a default and so is expected
  // to have an entry even when the user did not give it.
  a.emit_transcripts = t.required<bool>("emit_transcripts");
  a.recovery_spool = t.flag("recovery_spool");
  a.stage_timeouts = stage_timeout_args(t);
  return a;
}

}  // namespace

const CommandSpec& daemon_command_spec() { return kDaemonCli; }

// Copies the values, so later changes to the environment do not affect a parse that uses the
// snapshot. An unset variable gets no entry, while one set to an empty string is stored as empty,
// leaving the two cases distinct for the parser.
EnvSnapshot read_bound_env() {
  EnvSnapshot env;
  // This list is kept by hand and has to agree with the env fields in kListenOptions. A variable
  // bound there but absent here would never override its default.
  for (auto name : {kMaxSecondsEnv, kVadSilenceSecsEnv, kActivationModeEnv, kEmitTranscriptsEnv}) {
    // The temporary std::string supplies the null terminator that getenv needs and a string_view
    // does not promise. The returned pointer refers to the environment, not to the temporary, so
    // it is still valid in the body.
    if (const char* value = std::getenv(std::string(name).c_str())) env.emplace(name, value);
  }
  return env;
}

// Takes the matches by value because the Taker moves strings out of them and erases entries. The
// subcommand name is not touched by that, so it can still be compared after the Taker is built.
Result<DaemonCommand> to_daemon_command(Matches matches) {
  if (matches.subcommand.empty()) return fail("a subcommand is required but one was not provided");
  Taker taker(matches);
  DaemonCommand command;
  if (matches.subcommand == "record") {
    command = record_args(taker);
  } else if (matches.subcommand == "listen") {
    command = listen_args(taker);
  } else if (matches.subcommand == "devices") {
    command = DevicesArgs{};
  } else {
    return fail(fmt::format("the subcommand '{}' wasn't recognized", matches.subcommand));
  }
  // One check covers all branches, as the conversion functions do not report failure themselves.
  // It must come before the return, or a command filled with placeholder values would be passed on
  // as valid.
  if (taker.error()) return fail(*taker.error());
  return command;
}

// Runs the two stages, parsing and conversion, and gives both kinds of failure the same ParseExit
// form, so the caller has just two outcomes to handle.
std::variant<DaemonCommand, ParseExit> parse_daemon_command(std::span<const std::string> args, const EnvSnapshot& env) {
  auto parsed = parse_command_line(kDaemonCli, args, env);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  auto& matches = std::get<Matches>(parsed);
  const SubcommandSpec* sub = nullptr;
  // The lookup has to happen before the matches are moved into to_daemon_command below. The
  // pointer goes to a static table entry and so outlives the move. If no name matches, it stays
  // null and the usage shown is that of the whole command.
  for (const auto& s : kSubcommands) {
    if (s.name == matches.subcommand) sub = &s;
  }
  auto command = to_daemon_command(std::move(matches));
  // A conversion error is presented like a parser error: the message with the usage of the chosen
  // subcommand, exit status 2, meant for standard error.
  if (!command) return usage_error(kDaemonCli, sub, command.error().text());
  return std::move(*command);
}

}  // namespace korin::daemon::cli
