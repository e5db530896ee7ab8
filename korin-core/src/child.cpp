/*
 * Starts a program through posix_spawn with its standard streams wired as the spec asks, and
 * separately derives an environment list from the process's own. Pipes are made first, then the
 * argument and environment arrays, then the actions the child runs before exec. A failure comes
 * back as an error number, and pipe ends opened so far close with their owners.
 */
#include "korin/core/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace korin {

namespace {

// The result points into `texts`, which must outlive it unchanged; the final null marks the
// array's end for exec.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<Child, int> spawn_child(const ChildSpec& spec) {
  Child child;
  const std::array<ChildStream, 3> streams{spec.in, spec.out, spec.err};
  const std::array<UniqueFd*, 3> ours{&child.in, &child.out, &child.err};
  // The child's ends, closed here once it has its copies.
  std::array<UniqueFd, 3> theirs;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (streams[fd] != ChildStream::Pipe) continue;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
    // Pipe end 0 reads and end 1 writes: for stdin the child gets ends[0] and the parent ends[1],
    // otherwise the reverse.
    const bool child_reads = fd == STDIN_FILENO;
    theirs[fd].reset(ends[child_reads ? 0 : 1]);
    ours[fd]->reset(ends[child_reads ? 1 : 0]);
  }

  std::string program = spec.program.string();
  std::vector<std::string> args{program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = spec.env;
  const std::vector<char*> argv = pointers_to(args);
  const std::vector<char*> envp = pointers_to(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && rc == 0; ++fd) {
    if (streams[fd] == ChildStream::Null) {
      rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else if (streams[fd] == ChildStream::Pipe) {
      // The copy made by dup2 has close-on-exec off, so it survives exec.
      rc = posix_spawn_file_actions_adddup2(&actions, theirs[fd].get(), fd);
    }
  }
  // Actions run in the order added, so this follows the dup2 calls, whose source descriptors it
  // may close.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The daemon keeps its termination signals blocked for a thread that takes them; the child
  // starts with none blocked, as if started from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag the mask set above is ignored.
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return child;
}

std::vector<std::string> environment_with(const std::vector<std::string>& set) {
  // Names are compared with their '=', so setting PATH=/bin drops PATH=/usr/bin but keeps
  // PATH_X=1.
  auto replaced = [&](std::string_view entry) {
    return std::ranges::any_of(set, [&](const std::string& s) {
      const auto eq = s.find('=');
      const auto name = std::string_view(s).substr(0, eq == std::string::npos ? s.size() : eq + 1);
      return entry.starts_with(name);
    });
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) out.emplace_back(*e);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

}  // namespace korin
