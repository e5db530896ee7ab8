/*
 * Turns an argument list into typed option values, or into a ParseExit that carries an exit code
 * and the finished help, version or error text. The accepted subcommands and options come from a
 * CommandSpec, and the help texts are rendered from that same description. parse_command_line
 * settles the first argument and hands the rest to parse_subcommand, which takes each option from
 * the command line, then from its environment variable, then from its default, and passes the raw
 * text through convert. Nothing is printed here and the environment is passed in as a snapshot, so
 * the result depends on the arguments alone.
 */
#include "cli/arg_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "korin/core/text.hpp"

namespace korin::daemon::cli {

namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Ids use underscores and the command line uses hyphens: `dry_run` becomes `--dry-run`. Matches
// stays keyed by the id, not by this spelling.
std::string long_name(std::string_view id) {
  std::string out = "--";
  for (char c : id) out += c == '_' ? '-' : c;
  return out;
}

// Uppercases ASCII by hand, independent of the locale, and keeps underscores: `max_len` becomes
// `MAX_LEN`.
std::string value_name(std::string_view id) {
  std::string out;
  for (char c : id) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// A token the parser reads as an option rather than a value ("-" alone is a value).
bool looks_like_option(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

std::string join_choices(std::span<const ChoiceValue> choices) {
  std::string out;
  for (const auto& c : choices) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// Starts with a line break so that it can be appended directly to a message, and is empty for an
// option without choices.
std::string possible_values_note(const OptionSpec& option) {
  if (option.choices.empty()) return {};
  return fmt::format("\n  [possible values: {}]", join_choices(option.choices));
}

// Converts one raw value of `option`; the error is the whole message after "error: ".
Result<Value> convert(const OptionSpec& option, std::string_view raw) {
  // Paths return before the UTF-8 check because a file name on Linux may hold arbitrary bytes. The
  // other kinds may be quoted in an error message and so must be valid text.
  if (option.kind == ValueKind::Path) return Value(std::filesystem::path(std::string(raw)));
  if (!is_valid_utf8(raw)) return fail(std::string(kInvalidUtf8));
  auto invalid = [&](std::string_view reason) {
    return fail(fmt::format("invalid value '{}' for '{}': {}", raw, option_display(option), reason));
  };
  switch (option.kind) {
    case ValueKind::U64: {
      auto v = parse_u64(raw);
      if (!v) return invalid(v.error().text());
      return Value(*v);
    }
    case ValueKind::I32: {
      auto v = parse_i32(raw);
      if (!v) return invalid(v.error().text());
      return Value(*v);
    }
    case ValueKind::Choice:
      // Choices are compared exactly, including case, and the error lists the accepted names.
      if (std::ranges::none_of(option.choices, [&](const ChoiceValue& c) { return c.name == raw; })) {
        return fail(
            fmt::format("invalid value '{}' for '{}'{}", raw, option_display(option), possible_values_note(option)));
      }
      return Value(std::string(raw));
    case ValueKind::OptionalBool: {
      auto v = parse_boolish(raw);
      if (!v) return invalid(v.error().text());
      return Value(*v);
    }
    case ValueKind::Flag:
      return Value(true);
    case ValueKind::Text:
    case ValueKind::Path:
      break;
  }
  return Value(std::string(raw));
}

std::string usage_line(const CommandSpec& spec, const SubcommandSpec* sub) {
  if (sub == nullptr) return fmt::format("{} <COMMAND>", spec.name);
  return fmt::format("{} {}{}", spec.name, sub->name, sub->options.empty() ? "" : " [OPTIONS]");
}

// The result points into the spec's own table and is valid only as long as that table is. Null
// means that no subcommand has this name.
const SubcommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
  for (const auto& sub : spec.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

ParseExit help_exit(const CommandSpec& spec, const SubcommandSpec* sub, bool detailed, const EnvSnapshot& env) {
  return {0, render_help(spec, sub, detailed, env), false};
}

// Works in two passes: the first walks the arguments from left to right, the second fills in the
// options that were not given. The first problem ends the parse, so `-h` ahead of a bad option
// prints help, while after it the error wins. `args` begins behind the subcommand name.
std::variant<Matches, ParseExit> parse_subcommand(const CommandSpec& spec, const SubcommandSpec& sub,
                                                  std::span<const std::string> args, const EnvSnapshot& env) {
  Matches matches;
  matches.subcommand = std::string(sub.name);
  auto error = [&](std::string_view message) { return usage_error(spec, &sub, message); };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view token = args[i];
    if (token == "-h") return help_exit(spec, &sub, false, env);
    if (token == "--help") return help_exit(spec, &sub, true, env);
    if (token == "--") {
      // Everything after "--" would be a positional argument, and there are none.
      if (i + 1 < args.size()) {
        if (!is_valid_utf8(args[i + 1])) return error(kInvalidUtf8);
        return error(fmt::format("unexpected argument '{}' found", args[i + 1]));
      }
      // A trailing `--` ends only the first pass; variables and defaults are still applied below.
      break;
    }
    // Plain words, a lone `-` and short options other than `-h` all end here, since subcommands
    // take neither positional arguments nor further short options.
    if (!token.starts_with("--")) {
      if (!is_valid_utf8(token)) return error(kInvalidUtf8);
      return error(fmt::format("unexpected argument '{}' found", token));
    }
    // Only the part before `=` is checked, because the value may be a path with arbitrary bytes.
    // convert checks the value once the option's kind is known.
    if (!is_valid_utf8(token.substr(0, token.find('=')))) return error(kInvalidUtf8);

    // The first `=` splits the token: `--out=a=b` gives the value `a=b`. `--out=` gives an empty
    // value, which is not the same as having none.
    size_t eq = token.find('=');
    std::string_view name = token.substr(0, eq);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = token.substr(eq + 1);

    const OptionSpec* option = nullptr;
    for (const auto& o : sub.options) {
      if (long_name(o.id) == name) option = &o;
    }
    if (option == nullptr) return error(fmt::format("unexpected argument '{}' found", name));
    // The lookup creates an empty entry. Every accepted occurrence adds a value, so a slot that is
    // not empty means the option was already given.
    auto& slot = matches.values[std::string(option->id)];
    if (!slot.empty() && !option->repeatable) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", option_display(*option)));
    }

    std::string_view raw;
    switch (option->kind) {
      case ValueKind::Flag:
        if (inline_value) {
          return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value,
                                   option_display(*option)));
        }
        slot.emplace_back(true);
        // A flag has no raw text to convert, so it skips the shared conversion after the switch.
        continue;
      case ValueKind::OptionalBool:
        // The value is optional, so the next token is taken unless it starts with `-`: `--sound
        // off` reads `off`, while `--sound --other` falls back to missing_value. A following word
        // that is not a boolean is still taken, and convert then refuses it.
        if (inline_value) {
          raw = *inline_value;
        } else if (i + 1 < args.size() && !args[i + 1].starts_with('-')) {
          raw = args[++i];
        } else {
          raw = option->missing_value;
        }
        break;
      // An I32 takes the next token whatever it looks like, so that `--gain -3` works. For the
      // other kinds a token such as `-x` counts as the next option, and passing it as a value
      // needs the `=` form.
      default:
        if (inline_value) {
          raw = *inline_value;
        } else if (i + 1 < args.size() && (option->kind == ValueKind::I32 || !looks_like_option(args[i + 1]))) {
          // Advancing `i` here keeps the loop from reading the value again as an argument of its
          // own.
          raw = args[++i];
        } else {
          return error(fmt::format("a value is required for '{}' but none was supplied{}", option_display(*option),
                                   possible_values_note(*option)));
        }
    }
    auto value = convert(*option, raw);
    if (!value) return error(value.error().text());
    slot.push_back(std::move(*value));
  }

  // Options not on the command line: the bound variable, else the default.
  for (const auto& option : sub.options) {
    auto& slot = matches.values[std::string(option.id)];
    if (!slot.empty()) continue;
    std::optional<std::string_view> raw;
    if (!option.env.empty()) {
      // A variable that is set but empty still takes precedence over the default: an OptionalBool
      // reads it as false, a U64 refuses it.
      if (auto it = env.find(option.env); it != env.end()) raw = it->second;
    }
    if (!raw) raw = option.default_value;
    if (!raw) {
      // Drops the empty entry that the lookup above created, so a key in `values` means there is
      // at least one value.
      matches.values.erase(std::string(option.id));
      continue;
    }
    // Values from the environment and defaults pass the same conversion as typed ones, so a
    // malformed variable ends the parse with a usage error too.
    auto value = convert(option, *raw);
    if (!value) return error(value.error().text());
    slot.push_back(std::move(*value));
  }
  return matches;
}

// Indents each non-empty line and ends every line with a break; blank lines get no indent, which
// avoids trailing spaces. Empty text yields one line break, and text that ends in a break yields
// an extra blank line. The `<=` admits that last empty line, and substr accepts a start equal to
// the size.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += indent;
      out += line;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::vector<std::string> annotations(const OptionSpec& option, const EnvSnapshot& env) {
  std::vector<std::string> notes;
  if (!option.env.empty()) {
    auto it = env.find(option.env);
    // Shows the current value from the snapshot; an unset variable and an empty one look the same.
    notes.push_back(fmt::format("[env: {}={}]", option.env, it == env.end() ? "" : it->second));
  }
  if (option.default_value) notes.push_back(fmt::format("[default: {}]", *option.default_value));
  return notes;
}

// The detailed form gives each option a block of its own, with the long help and a list of
// choices. The short form puts each option on one row with the help text aligned in a column.
std::string render_subcommand_help(const CommandSpec& spec, const SubcommandSpec& sub, bool detailed,
                                   const EnvSnapshot& env) {
  std::string out = fmt::format("{}\n\nUsage: {}\n\nOptions:\n", sub.about, usage_line(spec, &sub));
  constexpr std::string_view kHelpSpec = "-h, --help";
  if (detailed) {
    constexpr std::string_view kIndent = "          ";
    for (const auto& option : sub.options) {
      out += fmt::format("      {}\n", option_display(option));
      std::string_view help = option.long_help.empty() ? option.help : option.long_help;
      if (!help.empty()) append_indented(out, help, kIndent);
      auto notes = annotations(option, env);
      // The blank line separates help from notes, so it is needed only when both are there.
      if (!help.empty() && !notes.empty()) out += '\n';
      for (const auto& note : notes) out += fmt::format("{}{}\n", kIndent, note);
      if (!option.choices.empty()) {
        size_t width = 0;
        for (const auto& c : option.choices) width = std::max(width, c.name.size());
        out += fmt::format("\n{}Possible values:\n", kIndent);
        for (const auto& c : option.choices) {
          // The colon is joined to the name before padding, hence `width + 1`. With the names `a`
          // and `long` the field is 5 wide, and both descriptions start in the same column.
          out += fmt::format("{}- {:<{}} {}\n", kIndent, fmt::format("{}:", c.name), width + 1, c.help);
        }
      }
      out += '\n';
    }
    out += fmt::format("  {}\n{}Print help{}\n", kHelpSpec, kIndent,
                       sub.options.empty() ? "" : " (see a summary with '-h')");
    return out;
  }
  size_t width = kHelpSpec.size() - 4;  // long options are indented 4 columns past "-h, "
  for (const auto& option : sub.options) width = std::max(width, option_display(option).size());
  for (const auto& option : sub.options) {
    std::string line = fmt::format("      {:<{}}  {}", option_display(option), width, option.help);
    auto notes = annotations(option, env);
    if (!option.choices.empty()) notes.push_back(fmt::format("[possible values: {}]", join_choices(option.choices)));
    for (const auto& note : notes) {
      // An option without help text ends in the two-space column gap, so its first note starts
      // right at the column; otherwise one space separates the notes.
      if (!line.ends_with("  ")) line += ' ';
      line += note;
    }
    while (line.ends_with(' ')) line.pop_back();
    out += line + '\n';
  }
  // This row starts at column 2 and the option rows at column 6, so its field is 4 wider. With a
  // width of 12, both texts start at column 20: 6 + 12 + 2 and 2 + 16 + 2.
  out += fmt::format("  {:<{}}  Print help{}\n", kHelpSpec, width + 4,
                     sub.options.empty() ? "" : " (see more with '--help')");
  return out;
}

}  // namespace

// Gives the spelling used in both help and errors: `--name` for a flag, `--name [<NAME>]` when the
// value may be left out, `--name <NAME>` when it is required.
std::string option_display(const OptionSpec& option) {
  std::string name = long_name(option.id);
  if (option.kind == ValueKind::Flag) return name;
  if (option.kind == ValueKind::OptionalBool) return fmt::format("{} [<{}>]", name, value_name(option.id));
  return fmt::format("{} <{}>", name, value_name(option.id));
}

// Trims and lowercases before comparing, so ` Yes ` is true, and empty or blank text is false. The
// error quotes the folded word, not the original.
Result<bool> parse_boolish(std::string_view raw) {
  if (!korin::is_valid_utf8(raw)) return fail(std::string(kInvalidUtf8));
  std::string word = ascii_lower(trim_unicode_space(raw));
  if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") return false;
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  return fail(fmt::format("expected a boolean (1/0, true/false, yes/no, on/off); got {}", word));
}

// Accepts decimal digits with an optional leading `+`; a minus sign counts as an invalid digit.
Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  // All digits are checked before any arithmetic, so an overlong number with a stray letter is
  // reported as an invalid digit and not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests the limit before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a final digit 5 still fits and gives the maximum, while a 6 makes the
    // bound one lower and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return fail("number too large to fit in target type");
    }
    value = value * 10 + d;
  }
  return value;
}

Result<std::int32_t> parse_i32(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = text.front() == '-';
  std::string_view digits = text.front() == '+' || negative ? text.substr(1) : text;
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  // Accumulate towards the sign so INT32_MIN needs no positive counterpart.
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (negative ? -(c - '0') : (c - '0'));
    // Checking after each digit keeps the running value within 32 bits before the next step, so
    // the 64-bit arithmetic cannot overflow however long the input is.
    if (value > std::numeric_limits<std::int32_t>::max()) return fail("number too large to fit in target type");
    if (value < std::numeric_limits<std::int32_t>::min()) return fail("number too small to fit in target type");
  }
  return static_cast<std::int32_t>(value);
}

// `message` comes without the `error: ` prefix. A null `sub` selects the general usage line.
ParseExit usage_error(const CommandSpec& spec, const SubcommandSpec* sub, std::string_view message) {
  return {
      2, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_line(spec, sub)),
      true};
}

std::string render_help(const CommandSpec& spec, const SubcommandSpec* sub, bool detailed, const EnvSnapshot& env) {
  if (sub != nullptr) return render_subcommand_help(spec, *sub, detailed, env);
  size_t width = 4;  // "help"
  for (const auto& s : spec.subcommands) width = std::max(width, s.name.size());
  std::string out = fmt::format("{}\n\nUsage: {}\n\nCommands:\n", spec.about, usage_line(spec, nullptr));
  for (const auto& s : spec.subcommands) out += fmt::format("  {:<{}}  {}\n", s.name, width, s.about);
  // `help` is handled in parse_command_line and not looked up in the spec, so its row is added by
  // hand.
  out += fmt::format("  {:<{}}  {}\n", "help", width, kHelpCommandAbout);
  out += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
  return out;
}

// `args` does not include the program name. Apart from `--` and `help`, only the first argument is
// judged here; later ones belong to the subcommand.
std::variant<Matches, ParseExit> parse_command_line(const CommandSpec& spec, std::span<const std::string> args,
                                                    const EnvSnapshot& env) {
  // Started bare, the program shows its help, as an error.
  if (args.empty()) return ParseExit{2, render_help(spec, nullptr, false, env), true};
  auto error = [&](std::string_view message) { return usage_error(spec, nullptr, message); };
  const std::string& first = args.front();
  if (!is_valid_utf8(first)) return error(kInvalidUtf8);
  if (first == "-h") return help_exit(spec, nullptr, false, env);
  if (first == "--help") return help_exit(spec, nullptr, true, env);
  if (first == "-V" || first == "--version")
    return ParseExit{0, fmt::format("{} {}\n", spec.name, spec.version), false};
  if (first == "--") {
    if (args.size() > 1) return error(fmt::format("unexpected argument '{}' found", args[1]));
    return error("a subcommand is required but one was not provided");
  }
  // Only the part before `=` is quoted, so `--foo=bar` is reported as `--foo`. A lone `-` is not
  // an option and ends up as an unrecognized subcommand.
  if (looks_like_option(first))
    return error(fmt::format("unexpected argument '{}' found", first.substr(0, first.find('='))));
  // Tested before the table lookup, so a subcommand of this name in the spec would not be reached.
  // `help help` shows the same text as `help`, and `help` with a subcommand gives that one's
  // detailed help.
  if (first == "help") {
    if (args.size() == 1) return help_exit(spec, nullptr, true, env);
    if (!is_valid_utf8(args[1])) return error(kInvalidUtf8);
    if (args.size() > 2) return error(fmt::format("unexpected argument '{}' found", args[2]));
    if (args[1] == "help") return help_exit(spec, nullptr, true, env);
    const SubcommandSpec* sub = find_subcommand(spec, args[1]);
    if (sub == nullptr) return error(fmt::format("unrecognized subcommand '{}'", args[1]));
    return help_exit(spec, sub, true, env);
  }
  const SubcommandSpec* sub = find_subcommand(spec, first);
  if (sub == nullptr) return error(fmt::format("unrecognized subcommand '{}'", first));
  return parse_subcommand(spec, *sub, args.subspan(1), env);
}

}  // namespace korin::daemon::cli
