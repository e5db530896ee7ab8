/*
 * Turns the command line into either a typed command or a ParseExit that holds an exit code, the
 * text to show and a flag that is true for errors and false for help and version output. One table
 * of subcommands drives matching, usage lines and help texts. The entry point checks the encoding,
 * finds the subcommand and passes the remaining arguments to a second parser, which applies that
 * table entry's rules. Nothing here prints or ends the process; the caller acts on the result.
 */
#include "cli_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "korin/core/json_reader.hpp"
#include "korin/core/text.hpp"

namespace korin::cli {

namespace {

// Values for a hotkey position are checked while parsing; other values are passed on as typed.
struct Positional {
  std::string_view name;  // "WHICH"
  std::string_view help;
  bool hotkey;  // only "quick" and "enhanced"
};

// The table fills these fields by position, so a new field belongs at the end with a default.
struct Subcommand {
  std::string_view name;
  std::string_view help;
  std::vector<Positional> positionals;
  bool model_option = false;
  bool json_flag = false;
};

// Built on the first call and kept for the life of the program, so references to its entries stay
// valid. The order here is the order shown in the help.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> list{
      {"init", "Download a Whisper model into ~/.cache/korin/models/", {}, true, false},
      {"where", "Print where Korin caches models", {}, false, false},
      {"status",
       "Print the running daemon's status (hotkeys, model, inject modes). Exits non-zero if no daemon is running",
       {},
       false,
       true},
      {"ping", "Ping the daemon and print `pong` if it answers. Exits non-zero when no daemon is listening", {}, false,
       false},
      {"shutdown", "Ask the running daemon to exit gracefully", {}, false, false},
      {"press",
       "Inject a hotkey-press into the running daemon. Useful on Wayland, where the daemon's global key listener "
       "cannot see global keys: bind the compositor's shortcut to `korin press` instead. Pair with `korin release` "
       "for hold-to-talk",
       {{"WHICH", "", true}},
       false,
       false},
      {"release",
       "Inject a hotkey-release into the running daemon. Triggers the transcribe + inject pipeline. Pair with "
       "`korin press`",
       {{"WHICH", "", true}},
       false,
       false},
      {"set-inject-mode",
       "Live-switch a hotkey's inject mode without restarting the daemon. Example: `korin set-inject-mode quick "
       "clipboard-only` makes the quick hotkey copy-only",
       {{"WHICH", "Which hotkey to update", true},
        {"VALUE",
         "New inject mode: `clipboard` (paste), `clipboard-only` (copy without paste), or `keystroke`", false}},
       false,
       false},
  };
  return list;
}

constexpr std::string_view kTryHelp = "For more information, try '--help'.\n";

std::string top_usage() { return fmt::format("Usage: {} <COMMAND>\n", kCommandName); }

// Gives, after the command name, "init [OPTIONS]" or "set-inject-mode <WHICH> <VALUE>".
std::string sub_usage(const Subcommand& sub) {
  std::string out = fmt::format("Usage: {} {}", kCommandName, sub.name);
  if (sub.model_option || sub.json_flag) out += " [OPTIONS]";
  for (const auto& p : sub.positionals) out += fmt::format(" <{}>", p.name);
  return out + "\n";
}

std::string top_help() {
  std::string out = fmt::format("{}\n\n{}\nCommands:\n", kAbout, top_usage());
  // The column is 16 wide because the longest name, set-inject-mode, has 15 characters.
  for (const auto& sub : subcommands()) out += fmt::format("  {:<16} {}\n", sub.name, sub.help);
  out += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
  return out;
}

std::string sub_help(const Subcommand& sub) {
  std::string out = fmt::format("{}\n\n{}", sub.help, sub_usage(sub));
  if (!sub.positionals.empty()) {
    out += "\nArguments:\n";
    for (const auto& p : sub.positionals) {
      std::string text(p.help);
      if (p.hotkey) text += text.empty() ? "[possible values: quick, enhanced]" : " [possible values: quick, enhanced]";
      out += fmt::format("  {:<9} {}\n", fmt::format("<{}>", p.name), text);
    }
  }
  out += "\nOptions:\n";
  // Each branch repeats the -h line because its column depends on the widest option beside it. The
  // branches exclude each other, so a table entry may set only one of the two option flags.
  if (sub.model_option) {
    out += fmt::format("      --model <MODEL>  Model name (e.g. base.en, small.en, medium.en) [default: {}]\n",
                       DEFAULT_MODEL);
    out += "  -h, --help           Print help\n";
  } else if (sub.json_flag) {
    out += "      --json  Emit raw JSON instead of the pretty key/value listing\n";
    out += "  -h, --help  Print help\n";
  } else {
    out += "  -h, --help  Print help\n";
  }
  return out;
}

// An empty usage string drops that paragraph. The usage text already ends in a newline, so the one
// added here makes the blank line before the hint.
ParseExit usage_error(std::string message, const std::string& usage) {
  std::string text = fmt::format("error: {}\n\n", message);
  if (!usage.empty()) text += usage + "\n";
  text += kTryHelp;
  return {2, std::move(text), true};
}

// Arguments are shown back to the user; keep terminal control bytes out of that echo.
std::string shown(std::string_view arg) {
  std::string out;
  for (char c : arg) {
    auto b = static_cast<unsigned char>(c);
    // Escape (0x1B) is shown as the four characters \x1b. The unsigned cast matters: where char is
    // signed, the bytes of non-ASCII letters would be negative and count as control bytes.
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// Makes one pass in which options and positional values may mix in any order. The first error or
// help request ends it, and missing values are only looked for after the loop, so "press --help"
// shows help without a WHICH.
std::variant<Command, ParseExit> parse_subcommand(const Subcommand& sub, std::span<const std::string_view> args) {
  std::optional<std::string> model;
  bool json = false;
  std::vector<std::string_view> values;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is a value. After "--" every argument is one, so "press -- -x" complains about an
    // invalid value, not an unexpected argument.
    bool positional = only_positionals || arg == "-" || !arg.starts_with("-");
    if (!positional) {
      if (arg == "--") {
        only_positionals = true;
        continue;
      }
      if (arg == "-h" || arg == "--help") return ParseExit{0, sub_help(sub), false};
      std::string_view name = arg, inline_value;
      bool has_inline = false;
      // Splits at the first "=", so "--model=a=b" gives the value "a=b". Short options are not
      // split.
      if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
        has_inline = true;
      }
      if (sub.model_option && name == "--model") {
        if (model) return usage_error("the argument '--model <MODEL>' cannot be used multiple times", sub_usage(sub));
        if (has_inline) {
          model = std::string(inline_value);
        } else if (i + 1 < args.size()) {
          // Takes the next argument whatever it looks like, even if it starts with a dash, and
          // steps over it.
          model = std::string(args[++i]);
        } else {
          return usage_error("a value is required for '--model <MODEL>' but none was supplied", "");
        }
        continue;
      }
      // Compares the whole argument and not the split name, so "--json=1" is rejected as
      // unexpected.
      if (sub.json_flag && arg == "--json") {
        if (json) return usage_error("the argument '--json' cannot be used multiple times", sub_usage(sub));
        json = true;
        continue;
      }
      return usage_error(fmt::format("unexpected argument '{}' found", shown(arg)), sub_usage(sub));
    }
    // Also keeps the index into the positionals below in range.
    if (values.size() == sub.positionals.size()) {
      return usage_error(fmt::format("unexpected argument '{}' found", shown(arg)), sub_usage(sub));
    }
    const Positional& p = sub.positionals[values.size()];
    if (p.hotkey && !hotkey_kind_from_label(arg)) {
      return usage_error(
          fmt::format("invalid value '{}' for '<{}>'\n  [possible values: quick, enhanced]", shown(arg), p.name), "");
    }
    values.push_back(arg);
  }
  // Names just the values still absent: "set-inject-mode quick" lists only <VALUE>.
  if (values.size() < sub.positionals.size()) {
    std::string missing;
    for (std::size_t k = values.size(); k < sub.positionals.size(); ++k) {
      missing += fmt::format("\n  <{}>", sub.positionals[k].name);
    }
    return usage_error("the following required arguments were not provided:" + missing, sub_usage(sub));
  }

  // The dereference relies on the loop above: each subcommand that calls this has a hotkey as its
  // first positional, whose label was checked there, and the count check ensures that it exists.
  auto which = [&] { return *hotkey_kind_from_label(values[0]); };
  std::string_view name = sub.name;
  if (name == "init") return InitCommand{model.value_or(std::string(DEFAULT_MODEL))};
  if (name == "where") return WhereCommand{};
  if (name == "status") return StatusCommand{json};
  if (name == "ping") return PingCommand{};
  if (name == "shutdown") return ShutdownCommand{};
  if (name == "press") return PressCommand{which()};
  if (name == "release") return ReleaseCommand{which()};
  // Reached by set-inject-mode, the one name not tested above. A new table entry needs its own
  // line before this one, or it would end up here and read values it may not have. The mode text
  // is not checked here.
  return SetInjectModeCommand{which(), std::string(values[1])};
}

}  // namespace

std::variant<Command, ParseExit> parse_command_line(std::span<const std::string_view> args) {
  // Every value ends up in JSON or a path shown to the user, both of which need UTF-8.
  if (!std::ranges::all_of(args, [](std::string_view a) { return is_valid_utf8(a); })) {
    // The offending argument is not echoed, as it is not valid text.
    return usage_error("invalid UTF-8 was detected in one or more arguments", top_usage());
  }
  // Every path through the body returns, so only the first argument is examined here; the code
  // after the loop handles an empty command line.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return ParseExit{0, top_help(), false};
    if (arg == "-V" || arg == "--version") return ParseExit{0, fmt::format("{} {}\n", kCommandName, kVersion), false};
    // A lone "-" passes this test and is reported as an unrecognized subcommand.
    if (arg.starts_with("-") && arg != "-") {
      return usage_error(fmt::format("unexpected argument '{}' found", shown(arg)), top_usage());
    }
    for (const auto& sub : subcommands()) {
      if (sub.name == arg) return parse_subcommand(sub, args.subspan(i + 1));
    }
    return usage_error(fmt::format("unrecognized subcommand '{}'", shown(arg)), top_usage());
  }
  std::string names;
  for (const auto& sub : subcommands()) names += (names.empty() ? "" : ", ") + std::string(sub.name);
  return usage_error(
      fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", kCommandName, names),
      top_usage());
}

}  // namespace korin::cli
