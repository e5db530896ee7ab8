// Starting another program with its standard streams wired as asked and nothing else of
// ours: whatever a library left open without close-on-exec stays behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "korin/core/unique_fd.hpp"

namespace korin {

// Where one of the child's standard streams goes.
enum class ChildStream : std::uint8_t {
  Inherit,  // the same as ours
  Null,     // /dev/null
  Pipe,     // a pipe, the other end of which the parent keeps
};

struct ChildSpec {
  std::filesystem::path program;  // run as given, also as argv[0]; PATH is not searched
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // the whole environment, "NAME=value" each
  ChildStream in = ChildStream::Inherit;
  ChildStream out = ChildStream::Inherit;
  ChildStream err = ChildStream::Inherit;
};

// A started child: its pid and our ends of the streams asked for as pipes (the write end of
// its input, the read ends of its outputs). Nothing here waits for it or kills it.
struct Child {
  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// The error number of the step that failed: making a pipe or starting the program.
std::expected<Child, int> spawn_child(const ChildSpec& spec);

// This process's environment with each "NAME=value" of `set` in place of the variable of
// that name, the new ones last in the order given.
std::vector<std::string> environment_with(const std::vector<std::string>& set);

}  // namespace korin
