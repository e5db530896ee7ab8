// The `korin` command line: one required subcommand, long options only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/model_catalogue.hpp"
#include "korin/core/version.hpp"

namespace korin::cli {

inline constexpr std::string_view kCommandName = "korin-cli";
inline constexpr std::string_view kVersion = KORIN_VERSION;
inline constexpr std::string_view kAbout = "Korin — local-first voice dictation";
inline constexpr std::string_view DEFAULT_MODEL = kDefaultModel;

struct InitCommand {
  std::string model;
};
struct WhereCommand {};
struct StatusCommand {
  bool json = false;
};
struct PingCommand {};
struct ShutdownCommand {};
struct PressCommand {
  HotkeyKind which;
};
struct ReleaseCommand {
  HotkeyKind which;
};
struct SetInjectModeCommand {
  HotkeyKind which;
  std::string value;
};

using Command = std::variant<InitCommand, WhereCommand, StatusCommand, PingCommand, ShutdownCommand, PressCommand,
                             ReleaseCommand, SetInjectModeCommand>;

// Help, version or a usage error: the text to print and the exit status (0 or 2).
struct ParseExit {
  int status;
  std::string text;
  bool to_stderr;
};

// `args` excludes the program name.
std::variant<Command, ParseExit> parse_command_line(std::span<const std::string_view> args);

}  // namespace korin::cli
