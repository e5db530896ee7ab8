/*
 * Composes the command `init` shows for starting the daemon. current_start_place collects what
 * depends on the environment, and start_command turns it into text, asking the file system only
 * about the script and the tree's root. Words that need it are quoted for the shell.
 */
#include "start_command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

// The source tree this program was built from; the build defines it for this file only.
#ifndef KORIN_SOURCE_TREE
#define KORIN_SOURCE_TREE ""
#endif

namespace korin::cli {

namespace fs = std::filesystem;

namespace {

// A word as the shell takes it: single-quoted unless it holds only plain characters.
std::string shell_word(const std::string& text) {
  if (!text.empty() &&
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@%") ==
          std::string::npos) {
    return text;
  }
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool on_path(std::string_view program, std::string_view path_var) {
  std::size_t start = 0;
  // `<=` lets a trailing empty entry count: for `/a:` the second round starts at 3, the size, and
  // tries the working directory.
  while (start <= path_var.size()) {
    const std::size_t colon = std::min(path_var.find(':', start), path_var.size());
    const std::string_view dir = path_var.substr(start, colon - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

StartPlace current_start_place() {
  StartPlace place;
  const char* path = std::getenv("PATH");
  place.daemon_on_path = path != nullptr && on_path("korin-daemon", path);
  if (std::string_view tree = KORIN_SOURCE_TREE; !tree.empty()) place.script = fs::path(tree) / "scripts/run-daemon.sh";
  std::error_code ec;
  place.cwd = fs::current_path(ec);
  return place;
}

std::string start_command(std::string_view model, const StartPlace& place) {
  const std::string args = fmt::format("listen --model {} --no-polish", shell_word(std::string(model)));
  std::error_code ec;
  if (place.daemon_on_path || place.script.empty() || !fs::exists(place.script, ec)) {
    return "korin-daemon " + args;
  }
  // Two levels up from the script: /src/scripts/run-daemon.sh gives /src.
  const fs::path root = place.script.parent_path().parent_path();
  // Compares the directories themselves, not their spelling, so a symbolic link to the root
  // matches. On an error the result is false and the script's full path is printed.
  const bool at_root = !place.cwd.empty() && fs::equivalent(place.cwd, root, ec);
  return fmt::format("{} {}", at_root ? "scripts/run-daemon.sh" : shell_word(place.script.string()), args);
}

}  // namespace korin::cli
