// The command `korin init` prints for starting the daemon.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korin::cli {

// Where the user stands when `init` ends.
struct StartPlace {
  bool daemon_on_path = false;   // `korin-daemon` runs by its name
  std::filesystem::path script;  // the source tree's run-daemon.sh, absolute
  std::filesystem::path cwd;
};

// The place of this run: PATH, the source tree this program was built from, the working
// directory.
StartPlace current_start_place();

// Whether `program` names an executable file in one of the directories of `path_var` (a
// PATH value; an empty entry is the working directory, as the shell takes it).
bool on_path(std::string_view program, std::string_view path_var);

// A command that starts the daemon on `model` as typed from `place`: by its name once it is
// on PATH, else through the source tree's script (relative from the tree's root). Without
// polishing, which needs a model or a chat server a fresh machine does not have.
std::string start_command(std::string_view model, const StartPlace& place);

}  // namespace korin::cli
