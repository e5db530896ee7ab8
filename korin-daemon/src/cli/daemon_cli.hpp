// korin-daemon's command line: its definition and the conversion into a DaemonCommand.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "cli/arg_parser.hpp"
#include "korin/core/version.hpp"
#include "settings/daemon_settings.hpp"

namespace korin::daemon::cli {

inline constexpr std::string_view kDaemonVersion = KORIN_VERSION;

// The four listen options that fall back to an environment variable.
inline constexpr std::string_view kMaxSecondsEnv = "KORIN_MAX_SECONDS";
inline constexpr std::string_view kVadSilenceSecsEnv = "KORIN_VAD_SILENCE_SECS";
inline constexpr std::string_view kActivationModeEnv = "KORIN_ACTIVATION_MODE";
inline constexpr std::string_view kEmitTranscriptsEnv = "KORIN_EMIT_TRANSCRIPTS";

const CommandSpec& daemon_command_spec();

// The bound variables present in the process environment, read now.
EnvSnapshot read_bound_env();

// Turns parsed matches into the settings record of their subcommand; the error is a usage
// message such as "the subcommand 'x' wasn't recognized".
Result<DaemonCommand> to_daemon_command(Matches matches);

// Parses the arguments (program name excluded) against the daemon's definition.
std::variant<DaemonCommand, ParseExit> parse_daemon_command(std::span<const std::string> args, const EnvSnapshot& env);

}  // namespace korin::daemon::cli
