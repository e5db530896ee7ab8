// The daemon's command line: accepted forms, rejections, environment precedence, help.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "cli/daemon_cli.hpp"
#include "korin/core/text.hpp"

namespace korin::daemon {
namespace {

using cli::EnvSnapshot;
using cli::parse_boolish;
using cli::ParseExit;

// Runs the parser on a given argument list, without the program name, and on a given environment
// snapshot. A test that names no variables passes an empty snapshot, so its result does not hang
// on the shell that runs it.
std::variant<DaemonCommand, ParseExit> parse(std::vector<std::string> args, const EnvSnapshot& env = {}) {
  return cli::parse_daemon_command(args, env);
}

// What a bare "listen" must resolve to. Fields not set here keep the initial values of ListenArgs,
// and the tests compare whole structs, so a changed default has to be changed here too.
ListenArgs listen_defaults() {
  ListenArgs a;
  a.key = "f8";
  a.model = "base.en";
  a.language = "auto";
  a.polish.polish_endpoint = "http://localhost:11434";
  a.polish.polish_model = "llama3.2:3b";
  a.polish.polish_template = "casual";
  a.polish.polish_backend = PolishBackendArg::Embedded;
  a.polish.embedded_model_id = "qwen3-4b-q4-k-m";
  a.max_seconds = 300;
  a.vad_silence_secs = 5;
  a.activation_mode = ActivationMode::HoldToTalk;
  a.inject_mode = "clipboard";
  a.stage_timeouts.stt_timeout_secs = 10;
  a.stage_timeouts.translate_timeout_secs = 30;
  a.stage_timeouts.polish_timeout_secs = 15;
  a.stage_timeouts.inject_timeout_secs = 2;
  return a;
}

// The same for a bare "record". It is written out separately instead of being derived from the
// listen defaults, so a default that drifts in one subcommand shows up in that subcommand's test.
RecordArgs record_defaults() {
  RecordArgs a;
  a.delay = 3;
  a.seconds = 5;
  a.model = "base.en";
  a.polish.polish_endpoint = "http://localhost:11434";
  a.polish.polish_model = "llama3.2:3b";
  a.polish.polish_template = "casual";
  a.polish.polish_backend = PolishBackendArg::Embedded;
  a.polish.embedded_model_id = "qwen3-4b-q4-k-m";
  a.stage_timeouts.stt_timeout_secs = 10;
  a.stage_timeouts.translate_timeout_secs = 30;
  a.stage_timeouts.polish_timeout_secs = 15;
  a.stage_timeouts.inject_timeout_secs = 2;
  return a;
}

// One accepted command line. The expectation is an edit of the defaults, so a case states only
// what its arguments or variables change, and an empty edit means that nothing may change.
struct ListenCase {
  std::string name;
  std::vector<std::string> args;
  EnvSnapshot env;
  std::function<void(ListenArgs&)> expect;  // applied to the defaults
};

// Covers where a listen value comes from: the command line first, then the environment, then the
// default. The variable is not even converted when the option is given, which is why "abc" in
// KORIN_MAX_SECONDS does no harm next to --max-seconds=60.
TEST(DaemonCli, ListenAcceptsAndResolves) {
  // The value of --emit-transcripts is optional, so the word after it decides: "no" is taken as
  // the value and gives false, even against a variable set to 1, while "--translate" starts a new
  // option and leaves the flag true. An empty variable also gives false. A negative number as a
  // separate word works for --embedded-n-gpu-layers, but not for --delay, as the rejection table
  // shows.
  const std::vector<ListenCase> cases = {
      {"defaults", {}, {}, [](ListenArgs&) {}},
      {"env max seconds", {}, {{"KORIN_MAX_SECONDS", "120"}}, [](ListenArgs& a) { a.max_seconds = 120; }},
      {"command line beats env",
       {"--max-seconds", "60"},
       {{"KORIN_MAX_SECONDS", "120"}},
       [](ListenArgs& a) { a.max_seconds = 60; }},
      {"unusable env ignored when given",
       {"--max-seconds=60"},
       {{"KORIN_MAX_SECONDS", "abc"}},
       [](ListenArgs& a) { a.max_seconds = 60; }},
      {"env vad silence", {}, {{"KORIN_VAD_SILENCE_SECS", "0"}}, [](ListenArgs& a) { a.vad_silence_secs = 0; }},
      {"env activation",
       {},
       {{"KORIN_ACTIVATION_MODE", "tap-to-toggle"}},
       [](ListenArgs& a) { a.activation_mode = ActivationMode::TapToToggle; }},
      {"emit alone", {"--emit-transcripts"}, {}, [](ListenArgs& a) { a.emit_transcripts = true; }},
      {"emit =off", {"--emit-transcripts=off"}, {}, [](ListenArgs&) {}},
      {"emit separate word", {"--emit-transcripts", "no"}, {{"KORIN_EMIT_TRANSCRIPTS", "1"}}, [](ListenArgs&) {}},
      {"emit then option",
       {"--emit-transcripts", "--translate"},
       {},
       [](ListenArgs& a) { a.emit_transcripts = a.translate = true; }},
      {"emit env 1", {}, {{"KORIN_EMIT_TRANSCRIPTS", "1"}}, [](ListenArgs& a) { a.emit_transcripts = true; }},
      {"emit env empty", {}, {{"KORIN_EMIT_TRANSCRIPTS", ""}}, [](ListenArgs&) {}},
      {"emit env blank upper",
       {},
       {{"KORIN_EMIT_TRANSCRIPTS", " TRUE "}},
       [](ListenArgs& a) { a.emit_transcripts = true; }},
      {"gpu layers negative",
       {"--embedded-n-gpu-layers", "-1"},
       {},
       [](ListenArgs& a) { a.polish.embedded_n_gpu_layers = -1; }},
      {"gpu layers min",
       {"--embedded-n-gpu-layers=-2147483648"},
       {},
       [](ListenArgs& a) { a.polish.embedded_n_gpu_layers = std::numeric_limits<std::int32_t>::min(); }},
      {"vocab in order",
       {"--vocab", "a", "--vocab", "b c"},
       {},
       [](ListenArgs& a) {
         // Repeating --vocab appends in order instead of being refused as a duplicate, and "b c"
         // stays one entry because values are not split at spaces.
         a.vocab = {"a", "b c"};
       }},
      {"backend by name",
       {"--polish-backend", "auto"},
       {},
       [](ListenArgs& a) { a.polish.polish_backend = PolishBackendArg::Auto; }},
      {"made-up texts pass",
       {"--inject-mode", "nope", "--polish-template", "x", "--language", "zz", "--key", "??"},
       {},
       [](ListenArgs& a) {
         // These options are plain text to the parser: it keeps unknown modes, templates,
         // languages and keys as given, so whoever uses the values has to deal with bad ones.
         a.inject_mode = "nope";
         a.polish.polish_template = "x";
         a.language = "zz";
         a.key = "??";
       }},
      {"empty text value", {"--model="}, {}, [](ListenArgs& a) { a.model = ""; }},
      {"dash alone is a value", {"--key", "-"}, {}, [](ListenArgs& a) { a.key = "-"; }},
      {"optional texts",
       {"--enhanced-key", "f9", "--inject-mode-quick", "keystroke", "--input-device", "hw:1"},
       {},
       [](ListenArgs& a) {
         // The defaults above do not mention these three fields, so this case is what shows that
         // each option reaches its own field.
         a.enhanced_key = "f9";
         a.inject_mode_quick = "keystroke";
         a.input_device = "hw:1";
       }},
      {"model path bytes unchanged",
       {"--embedded-model-path", "/m/\xff.gguf"},
       {},
       [](ListenArgs& a) { a.polish.embedded_model_path = std::filesystem::path("/m/\xff.gguf"); }},
      {"stt timeout zero",
       {"--stt-timeout-secs", "0"},
       {},
       [](ListenArgs& a) { a.stage_timeouts.stt_timeout_secs = 0; }},
  };
  for (const auto& c : cases) {
    // The cases leave out the subcommand, which is put in front here.
    std::vector<std::string> args{"listen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = parse(args, c.env);
    // The message is built only when the assertion fails. That matters because std::get would
    // throw on a result that holds a command.
    ASSERT_TRUE(std::holds_alternative<DaemonCommand>(result)) << c.name << ": " << std::get<ParseExit>(result).text;
    // get_if gives null when the parser produced another subcommand's arguments, so a wrong choice
    // fails with the case name instead of an exception.
    auto* listen = std::get_if<ListenArgs>(&std::get<DaemonCommand>(result));
    ASSERT_NE(listen, nullptr) << c.name;
    ListenArgs expected = listen_defaults();
    c.expect(expected);
    // Comparing the whole struct also catches an option that changes a field it should leave
    // alone.
    EXPECT_EQ(*listen, expected) << c.name;
  }
}

// Both variables hold values that make "listen" fail, as the rejection table shows. "record" and
// "devices" must succeed with them set, since they do not take these settings from the
// environment.
TEST(DaemonCli, RecordAcceptsAndIgnoresListenEnvironment) {
  EnvSnapshot env{{"KORIN_MAX_SECONDS", "abc"}, {"KORIN_EMIT_TRANSCRIPTS", "maybe"}};
  auto defaults = parse({"record"}, env);
  ASSERT_TRUE(std::holds_alternative<DaemonCommand>(defaults));
  EXPECT_EQ(std::get<RecordArgs>(std::get<DaemonCommand>(defaults)), record_defaults());

  // The delay is the largest unsigned 64-bit number, one below the value refused for --seconds in
  // the rejection table. "+7" shows that a leading plus is allowed, and the mix of "=" and
  // separate words shows that both forms work in one command line.
  auto given = parse({"record", "--delay", "18446744073709551615", "--seconds=+7", "--save-wav", "out.wav",
                      "--print-only", "--no-transcribe", "--polish-backend=remote", "--vocab", "x"},
                     env);
  ASSERT_TRUE(std::holds_alternative<DaemonCommand>(given)) << std::get<ParseExit>(given).text;
  RecordArgs expected = record_defaults();
  expected.delay = std::numeric_limits<std::uint64_t>::max();
  expected.seconds = 7;
  expected.save_wav = "out.wav";
  expected.print_only = expected.no_transcribe = true;
  expected.polish.polish_backend = PolishBackendArg::Remote;
  expected.vocab = {"x"};
  EXPECT_EQ(std::get<RecordArgs>(std::get<DaemonCommand>(given)), expected);

  // "devices" is parsed with the same bad variables still in place.
  auto devices = parse({"devices"}, env);
  ASSERT_TRUE(std::holds_alternative<DaemonCommand>(devices));
  EXPECT_TRUE(std::holds_alternative<DevicesArgs>(std::get<DaemonCommand>(devices)));
}

// One refused command line. Most cases leave the environment empty, and those with a variable show
// that its errors use the wording of the matching option.
struct RejectCase {
  std::vector<std::string> args;
  EnvSnapshot env;
  std::string message;  // the first line of the output
  std::string usage;
};

// The usage line must fit the point where parsing stopped: the subcommand's own line once that is
// known, the general one otherwise. An option that belongs to another subcommand is reported just
// like one that does not exist.
TEST(DaemonCli, RejectsWithUsageError) {
  const std::string rec = "Usage: korin-daemon record [OPTIONS]";
  const std::string lis = "Usage: korin-daemon listen [OPTIONS]";
  const std::string top = "Usage: korin-daemon <COMMAND>";
  // The way a value is written changes the error. In "--delay -1" the second word looks like an
  // option, so the value counts as missing; in "--delay=-1" it is surely the value, and the number
  // parser refuses the minus sign. A flag without a value refuses "=yes". Choice names are matched
  // with case, so "EMBEDDED" fails, whereas boolean words are trimmed and lowered first, so " Nope
  // " is echoed as "nope" at the end of its message.
  const std::vector<RejectCase> cases = {
      {{"record", "--language", "en"}, {}, "error: unexpected argument '--language' found", rec},
      {{"record", "--key=f9"}, {}, "error: unexpected argument '--key' found", rec},
      {{"record", "--max-seconds", "3"}, {}, "error: unexpected argument '--max-seconds' found", rec},
      {{"listen", "--no-transcribe"}, {}, "error: unexpected argument '--no-transcribe' found", lis},
      {{"listen", "--save-wav", "x"}, {}, "error: unexpected argument '--save-wav' found", lis},
      {{"devices", "--model", "x"}, {}, "error: unexpected argument '--model' found", "Usage: korin-daemon devices"},
      {{"listen", "extra"}, {}, "error: unexpected argument 'extra' found", lis},
      {{"listen", "-k"}, {}, "error: unexpected argument '-k' found", lis},
      {{"listen", "--", "x"}, {}, "error: unexpected argument 'x' found", lis},
      {{"record", "--model", "a", "--model", "b"},
       {},
       "error: the argument '--model <MODEL>' cannot be used multiple times",
       rec},
      {{"record", "--print-only", "--print-only"},
       {},
       "error: the argument '--print-only' cannot be used multiple times",
       rec},
      {{"listen", "--emit-transcripts", "--emit-transcripts"},
       {},
       "error: the argument '--emit-transcripts [<EMIT_TRANSCRIPTS>]' cannot be used multiple times",
       lis},
      {{"record", "--print-only=yes"},
       {},
       "error: unexpected value 'yes' for '--print-only' found; no more were expected",
       rec},
      {{"record", "--delay"}, {}, "error: a value is required for '--delay <DELAY>' but none was supplied", rec},
      {{"record", "--delay", "-1"}, {}, "error: a value is required for '--delay <DELAY>' but none was supplied", rec},
      {{"record", "--delay=-1"},
       {},
       "error: invalid value '-1' for '--delay <DELAY>': invalid digit found in string",
       rec},
      {{"record", "--delay", "1.5"},
       {},
       "error: invalid value '1.5' for '--delay <DELAY>': invalid digit found in string",
       rec},
      {{"record", "--delay="},
       {},
       "error: invalid value '' for '--delay <DELAY>': cannot parse integer from empty string",
       rec},
      {{"record", "--seconds", "18446744073709551616"},
       {},
       "error: invalid value '18446744073709551616' for '--seconds <SECONDS>': number too large to fit in target "
       "type",
       rec},
      {{"record", "--embedded-n-gpu-layers", "2147483648"},
       {},
       "error: invalid value '2147483648' for '--embedded-n-gpu-layers <EMBEDDED_N_GPU_LAYERS>': number too large "
       "to fit in target type",
       rec},
      {{"record", "--embedded-n-gpu-layers", "-2147483649"},
       {},
       "error: invalid value '-2147483649' for '--embedded-n-gpu-layers <EMBEDDED_N_GPU_LAYERS>': number too small "
       "to fit in target type",
       rec},
      {{"listen", "--polish-backend"},
       {},
       "error: a value is required for '--polish-backend <POLISH_BACKEND>' but none was supplied",
       lis},
      {{"listen", "--polish-backend", "EMBEDDED"},
       {},
       "error: invalid value 'EMBEDDED' for '--polish-backend <POLISH_BACKEND>'",
       lis},
      {{"listen", "--activation-mode", "Tap-To-Toggle"},
       {},
       "error: invalid value 'Tap-To-Toggle' for '--activation-mode <ACTIVATION_MODE>'",
       lis},
      {{"listen"},
       {{"KORIN_MAX_SECONDS", "abc"}},
       "error: invalid value 'abc' for '--max-seconds <MAX_SECONDS>': invalid digit found in string",
       lis},
      {{"listen"},
       {{"KORIN_ACTIVATION_MODE", "toggle"}},
       "error: invalid value 'toggle' for '--activation-mode <ACTIVATION_MODE>'",
       lis},
      {{"listen"},
       {{"KORIN_EMIT_TRANSCRIPTS", "maybe"}},
       "error: invalid value 'maybe' for '--emit-transcripts [<EMIT_TRANSCRIPTS>]': expected a boolean (1/0, "
       "true/false, yes/no, on/off); got maybe",
       lis},
      {{"listen", "--emit-transcripts", " Nope "},
       {},
       "error: invalid value ' Nope ' for '--emit-transcripts [<EMIT_TRANSCRIPTS>]': expected a boolean (1/0, "
       "true/false, yes/no, on/off); got nope",
       lis},
      {{"listen", "--model", "\xff"}, {}, "error: invalid UTF-8 was detected in one or more arguments", lis},
      {{"listen"},
       {{"KORIN_EMIT_TRANSCRIPTS", "\xc3"}},
       "error: invalid UTF-8 was detected in one or more arguments",
       lis},
      {{"frobnicate"}, {}, "error: unrecognized subcommand 'frobnicate'", top},
      {{"help", "frobnicate"}, {}, "error: unrecognized subcommand 'frobnicate'", top},
      {{"--verbose"}, {}, "error: unexpected argument '--verbose' found", top},
      {{"--"}, {}, "error: a subcommand is required but one was not provided", top},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args, c.env);
    // Has to be an assertion that ends the test, because the next line would throw on an accepted
    // command.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << c.message;
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_TRUE(exit.to_stderr) << c.message;
    // Without a newline, find returns npos and the whole text is compared, so a one-line output is
    // still checked in full.
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), c.message);
    // Blank lines are required on both sides of the usage line, and the help hint must follow it
    // directly. Extra detail, such as a list of possible values, can therefore stand only before
    // the usage.
    EXPECT_NE(exit.text.find("\n\n" + c.usage + "\n\nFor more information, try '--help'.\n"), std::string::npos)
        << exit.text;
  }
}

// The rejection table compares just the first line of the output, so the list of choices on a
// later line is checked here. The newlines around it make sure that it has a line to itself.
TEST(DaemonCli, ChoiceErrorsListThePossibleValues) {
  auto result = parse({"listen", "--activation-mode", "Tap-To-Toggle"});
  EXPECT_NE(std::get<ParseExit>(result).text.find("\n  [possible values: hold-to-talk, tap-to-toggle]\n"),
            std::string::npos);
}

// Asked-for help and version text go to standard output with status 0. The same exit type carries
// them and the errors, so a caller must look at the status and the stream instead of treating each
// exit as a failure.
TEST(DaemonCli, HelpAndVersionEndTheProcess) {
  auto version = std::get<ParseExit>(parse({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.to_stderr);
  EXPECT_EQ(version.text, "korin-daemon 1.0.0-beta.6\n");
  EXPECT_EQ(std::get<ParseExit>(parse({"-V"})).text, version.text);

  // No arguments at all prints the same text as "-h" but counts as a usage error, with status 2
  // and standard error. A script that forgets the subcommand thus sees a failure.
  auto bare = std::get<ParseExit>(parse({}));
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.to_stderr);
  EXPECT_TRUE(bare.text.starts_with("Korin daemon — voice dictation pipeline\n\nUsage: korin-daemon <COMMAND>\n"));
  EXPECT_EQ(bare.text, std::get<ParseExit>(parse({"-h"})).text);

  // Help is found at the top level, as a subcommand, after a subcommand and after options that
  // were already read without error.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"help"},
                                        {"listen", "-h"},
                                        {"record", "--delay", "1", "--help"},
                                        {"help", "devices"}}) {
    // If the parser returned a command here, std::get would throw and the test would fail.
    auto exit = std::get<ParseExit>(parse(args));
    EXPECT_EQ(exit.status, 0) << args.back();
    EXPECT_FALSE(exit.to_stderr) << args.back();
  }
  // Arguments are read in order: an error before the help flag wins.
  EXPECT_EQ(std::get<ParseExit>(parse({"listen", "--bogus", "--help"})).status, 2);
  // Help comes before the environment is converted, so a bad variable can still be inspected.
  auto help = std::get<ParseExit>(parse({"listen", "--help"}, {{"KORIN_MAX_SECONDS", "abc"}}));
  EXPECT_EQ(help.status, 0);
  // The help shows the raw text of the variable, even though "abc" could not be converted to a
  // number.
  EXPECT_NE(help.text.find("[env: KORIN_MAX_SECONDS=abc]"), std::string::npos);
  // A variable that is not in the snapshot is still named, with nothing after the equals sign.
  EXPECT_NE(help.text.find("[env: KORIN_ACTIVATION_MODE=]"), std::string::npos);
  // Both ways of asking for a subcommand's help must agree, including the environment values they
  // show.
  EXPECT_EQ(help.text, std::get<ParseExit>(parse({"help", "listen"}, {{"KORIN_MAX_SECONDS", "abc"}})).text);
}

// Walks the option tables and looks for each entry in the rendered text, in both short and
// detailed form. The loop follows the tables themselves, so it cannot notice an option that was
// dropped from them; the counts at the end do that.
TEST(DaemonCli, HelpShowsEveryOptionInOrder) {
  const auto& spec = cli::daemon_command_spec();
  for (const auto& sub : spec.subcommands) {
    for (bool detailed : {false, true}) {
      std::string text = cli::render_help(spec, &sub, detailed, {});
      size_t at = 0;
      for (const auto& option : sub.options) {
        // The search starts after the previous option's match, so an option printed out of table
        // order is not found and fails the test.
        size_t found = text.find("      " + cli::option_display(option), at);
        ASSERT_NE(found, std::string::npos) << sub.name << " " << option.id;
        at = found + 1;
        // Detailed help falls back to the short text for an option that has no long one.
        std::string_view help = detailed && !option.long_help.empty() ? option.long_help : option.help;
        if (!help.empty()) {
          // Only the first line is looked up, because the renderer indents later paragraphs and
          // the stored text would no longer match as a whole.
          EXPECT_NE(text.find(help.substr(0, help.find('\n')), at), std::string::npos) << option.id;
        }
      }
    }
  }
  // Index 1 is "listen", which the name check below pins along with the order of the subcommands.
  std::string listen_long = cli::render_help(spec, &spec.subcommands[1], true, {});
  EXPECT_NE(listen_long.find("          - remote:   Use the configured endpoint as-is"), std::string::npos);
  // Pins the layout of a long text with several paragraphs: a blank line between them, then ten
  // spaces before the next one.
  EXPECT_NE(listen_long.find("spawning the daemon child).\n\n          What gets emitted when on:"), std::string::npos);
  ASSERT_EQ(spec.subcommands.size(), 3u);
  EXPECT_EQ(fmt::format("{} {} {}", spec.subcommands[0].name, spec.subcommands[1].name, spec.subcommands[2].name),
            "record listen devices");
  // Adding or removing an option means updating these counts on purpose.
  EXPECT_EQ(spec.subcommands[0].options.size(), 20u);
  EXPECT_EQ(spec.subcommands[1].options.size(), 30u);
}

// Help texts that say what the program does and cite nothing outside it.
TEST(DaemonCli, HelpTextsPinned) {
  // One exact help text. The subcommand is an index into the table, 0 for record and 1 for listen,
  // and the flag picks the long text instead of the short one.
  struct Pin {
    std::size_t subcommand;
    std::string_view id;
    bool detailed;
    std::string_view text;
  };
  // The speech timeout is pinned for both subcommands because their wording differs, and the
  // listen key is pinned in both its short and its long form.
  const Pin pins[] = {
      {0, "stt_timeout_secs", false,
       "STT per-stage timeout floor in seconds. The effective STT budget scales up with clip length on slow CPUs; "
       "this is the minimum"},
      {1, "translate", false,
       "Translate the transcript to English as a separate LLM stage AFTER transcription (Whisper transcribes in "
       "the spoken/forced language; this does not touch the STT pass). Independent of polish"},
      {1, "stream_phrases", false,
       "Stream-by-phrase dictation (opt-in). When set, the daemon transcribes and injects each *phrase* (speech "
       "between natural pauses ≈ 600 ms) as the user pauses, instead of injecting the whole transcript once on "
       "release. OFF by default — the existing end-inject path is unchanged. Pairs best with polish off"},
      {1, "stt_timeout_secs", false,
       "STT (Whisper transcribe) per-stage timeout FLOOR in seconds. The effective budget scales up with clip "
       "length on slow (CPU-only) hosts; this is the minimum. On overrun the pipeline cycle is aborted, the GUI "
       "shows the transcribe-timeout banner, and no text is injected"},
      {1, "key", false,
       "Quick-mode hotkey: hold to record, release to transcribe + paste. Runs Whisper only — no LLM polish — for "
       "the fastest path"},
      {1, "key", true,
       "Quick-mode hotkey: hold to record, release to transcribe + paste. Runs Whisper only — no LLM polish — for "
       "the fastest path.\n\nAccepts the legacy single-key names (`f1`–`f12`, `right-shift`, `right-control`, "
       "`right-alt`, `right-meta`, `caps-lock`, `scroll-lock`). The front end's alpha.6 hotkey picker also emits "
       "canonical chord forms like `Cmd+Shift+Space`; those are bound as chords and fire when their main key is "
       "pressed while their modifiers are held. A value that cannot be bound (a bare key without a modifier, or a "
       "key the listener cannot name) falls back to the default (`f8`) at start-up with a warning line, so "
       "hand-editing a bad value into the daemon config won't crash launch."},
  };
  const auto& spec = cli::daemon_command_spec();
  for (const auto& pin : pins) {
    const auto& options = spec.subcommands[pin.subcommand].options;
    // Looks the option up by its id, so moving an option within the table does not break a pin.
    auto option = std::ranges::find(options, pin.id, &cli::OptionSpec::id);
    ASSERT_NE(option, options.end()) << pin.id;
    EXPECT_EQ(pin.detailed ? option->long_help : option->help, pin.text) << pin.subcommand << " " << pin.id;
  }
  // No help text sends the user to a document that does not ship with the program.
  for (const auto& sub : spec.subcommands) {
    // Both texts of each option are searched. An option without a long text passes that half,
    // since nothing can be found in an empty string.
    for (const auto& option : sub.options) {
      for (std::string_view help : {option.help, option.long_help}) {
        EXPECT_EQ(help.find(".md"), std::string_view::npos) << sub.name << " " << option.id;
        EXPECT_EQ(help.find("Spec "), std::string_view::npos) << sub.name << " " << option.id;
      }
    }
  }
}

// Calls the conversion step directly with matches built by hand, to reach errors that come from
// incomplete matches instead of from a command line. An empty subcommand name and an unknown one
// give different messages.
TEST(DaemonCli, ConversionErrors) {
  EXPECT_EQ(cli::to_daemon_command({}).error().text(), "a subcommand is required but one was not provided");
  EXPECT_EQ(cli::to_daemon_command({"bogus", {}}).error().text(), "the subcommand 'bogus' wasn't recognized");
  // Matches that lack a defaulted value name the first missing id in field order.
  EXPECT_EQ(cli::to_daemon_command({"record", {}}).error().text(),
            "the following required argument was not provided: delay");
}

// Surrounding space is removed before the comparison, including the no-break space and the em
// space, and a text that is blank after that counts as false instead of as an error.
TEST(ParseBoolish, Table) {
  const std::vector<std::pair<std::string, bool>> accepted = {
      {" TRUE ", true}, {"Yes", true},  {"On", true}, {"1", true},     {"0", false},
      {"NO", false},    {"off", false}, {"", false},  {" \t ", false}, {"\u00a0false\u2003", false},
  };
  for (const auto& [raw, expected] : accepted) {
    auto v = parse_boolish(raw);
    ASSERT_TRUE(v.has_value()) << raw;
    EXPECT_EQ(*v, expected) << raw;
  }
  // The error repeats the trimmed and lowered word, not the raw input. Lowering touches ASCII
  // letters only, so "TRUÉ" becomes "truÉ" with its last letter unchanged.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"2", "got 2"}, {" Nope ", "got nope"}, {"enable", "got enable"}, {"TRUÉ", "got truÉ"}};
  for (const auto& [raw, tail] : refused) {
    auto v = parse_boolish(raw);
    ASSERT_FALSE(v.has_value()) << raw;
    // The start and the end of the message are checked apart, so the table needs to hold only the
    // part that varies.
    EXPECT_TRUE(v.error().text().starts_with("expected a boolean (1/0, true/false, yes/no, on/off); "));
    EXPECT_TRUE(v.error().text().ends_with(tail)) << v.error().text();
  }
}

// Pins the three kinds of failure: no text at all, a character that is not a digit, and a value
// outside the type's range. Leading zeros and one leading plus are accepted, but space is not
// trimmed as it is for booleans.
TEST(IntegerValues, ErrorTextsAndLimits) {
  EXPECT_EQ(cli::parse_u64("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cli::parse_u64("+0").value(), 0u);
  EXPECT_EQ(cli::parse_u64("007").value(), 7u);
  // A sign with no digits counts as a bad digit; only a text of length zero gets the empty-string
  // message.
  EXPECT_EQ(cli::parse_u64("+").error().text(), "invalid digit found in string");
  EXPECT_EQ(cli::parse_u64(" 1").error().text(), "invalid digit found in string");
  EXPECT_EQ(cli::parse_u64("99999999999999999999").error().text(), "number too large to fit in target type");
  EXPECT_EQ(cli::parse_i32("2147483647").value(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(cli::parse_i32("+5").value(), 5);
  EXPECT_EQ(cli::parse_i32("-0").value(), 0);
  EXPECT_EQ(cli::parse_i32("-").error().text(), "invalid digit found in string");
  EXPECT_EQ(cli::parse_i32("+-5").error().text(), "invalid digit found in string");
  EXPECT_EQ(cli::parse_i32("").error().text(), "cannot parse integer from empty string");
  // The minus sign decides which range error is given: the same digits without it would be too
  // large, not too small.
  EXPECT_EQ(cli::parse_i32("-99999999999999999999").error().text(), "number too small to fit in target type");
}

// The arguments hold unsigned 64-bit seconds, while std::chrono::seconds has a signed count, so
// large values are cut to kMaxSecondsBudget during the conversion.
TEST(StageTimeouts, SaturateSoDeadlinesCannotOverflow) {
  ListenArgs args = listen_defaults();
  // The order in the braces is transcription, translation, polish, injection; 10, 30, 15 and 2 all
  // differ, so two swapped fields would be noticed.
  EXPECT_EQ(StageTimeouts::from_args(args.stage_timeouts),
            (StageTimeouts{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(15),
                           std::chrono::seconds(2)}));
  args.stage_timeouts.stt_timeout_secs = std::numeric_limits<std::uint64_t>::max();
  // This is 9223372036854775808, the smallest value that no longer fits a signed 64-bit count. A
  // plain cast would turn it into a negative timeout.
  args.stage_timeouts.inject_timeout_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto t = StageTimeouts::from_args(args.stage_timeouts);
  EXPECT_EQ(t.stt, kMaxSecondsBudget);
  EXPECT_EQ(t.inject, kMaxSecondsBudget);
  // The widest budget still converts to clock ticks and adds to "now" without wrapping.
  auto now = std::chrono::steady_clock::now();
  // Clock ticks are usually much finer than seconds, so the limit has to leave room both for the
  // multiplication and for the current time. The system clock is tried as well because it counts
  // from 1970 and may already stand far higher than the steady clock.
  EXPECT_GT(now + t.stt, now);
  EXPECT_GT(std::chrono::system_clock::now() + t.stt, std::chrono::system_clock::now());
}

// Follows each name to the argument value, on to the backend kind, and back to a name through the
// debug text. The way back is lowered first, so the debug name may use capitals but must otherwise
// spell the command-line name. A new backend needs a row here, since the table does not notice
// kinds it does not list.
TEST(PolishBackendArg, MapsByName) {
  const std::vector<std::pair<std::string, polish::BackendKind>> cases = {
      {"auto", polish::BackendKind::Auto},         {"bundled", polish::BackendKind::Bundled},
      {"system", polish::BackendKind::System},     {"remote", polish::BackendKind::Remote},
      {"embedded", polish::BackendKind::Embedded},
  };
  for (const auto& [name, kind] : cases) {
    auto arg = polish_backend_from_name(name);
    // Stops the test on an unknown name, because the next line dereferences the result.
    ASSERT_TRUE(arg) << name;
    EXPECT_EQ(to_backend_kind(*arg), kind) << name;
    EXPECT_EQ(ascii_lower(polish::debug_name(kind)), name);
  }
}

}  // namespace
}  // namespace korin::daemon
