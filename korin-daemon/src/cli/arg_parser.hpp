// A small command-line parser: one level of subcommands, long options only, help and
// usage output, environment-bound and default values. Built for korin-daemon's fixed
// messages and exit statuses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korin/core/error.hpp"
#include "settings/choice_value.hpp"

namespace korin::daemon::cli {

enum class ValueKind : std::uint8_t {
  U64,           // decimal digits, optional leading '+'
  I32,           // also takes a following argument that begins with '-' (negative numbers)
  Text,          // UTF-8 text, empty allowed
  Path,          // bytes taken unchanged
  Choice,        // one of `choices`, case-sensitive; kept as its name
  Flag,          // no value
  OptionalBool,  // a flag that may carry one word, read by parse_boolish
};

// One long option; its name is the id in kebab case and its value name the id in upper case.
struct OptionSpec {
  std::string_view id;
  ValueKind kind = ValueKind::Text;
  std::string_view help = {};
  std::string_view long_help = {};  // empty: `help` under --help too
  std::optional<std::string_view> default_value = std::nullopt;
  std::string_view env = {};  // bound environment variable, empty for none
  std::span<const ChoiceValue> choices = {};
  bool repeatable = false;
  std::string_view missing_value = {};  // OptionalBool given without a word
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const OptionSpec> options;
};

struct CommandSpec {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::span<const SubcommandSpec> subcommands;
};

using Value = std::variant<std::uint64_t, std::int32_t, std::string, std::filesystem::path, bool>;

// The chosen subcommand and, per option id, its values (command line, else environment,
// else default); an option with none of those has no entry.
struct Matches {
  std::string subcommand;
  std::map<std::string, std::vector<Value>, std::less<>> values;
};

// The process ends without running a subcommand: help, version, or a usage error.
struct ParseExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// Raw values of the bound environment variables, read once when the definition is built.
using EnvSnapshot = std::map<std::string, std::string, std::less<>>;

// `args` excludes the program name.
std::variant<Matches, ParseExit> parse_command_line(const CommandSpec& spec, std::span<const std::string> args,
                                                    const EnvSnapshot& env);

// Help of the command (sub == nullptr) or of one subcommand; `detailed` is --help, else -h.
std::string render_help(const CommandSpec& spec, const SubcommandSpec* sub, bool detailed, const EnvSnapshot& env);

// "error: <message>" with the usage, status 2, for standard error.
ParseExit usage_error(const CommandSpec& spec, const SubcommandSpec* sub, std::string_view message);

// "--max-seconds <MAX_SECONDS>", "--print-only", "--emit-transcripts [<EMIT_TRANSCRIPTS>]".
std::string option_display(const OptionSpec& option);

// The lenient boolean of OptionalBool options: trimmed, ASCII case ignored, blank is false.
// The error is the reason text the parser reports for the value.
Result<bool> parse_boolish(std::string_view raw);

// Integer values of the command line and their error texts ("invalid digit found in string", ...).
Result<std::uint64_t> parse_u64(std::string_view text);
Result<std::int32_t> parse_i32(std::string_view text);

}  // namespace korin::daemon::cli
