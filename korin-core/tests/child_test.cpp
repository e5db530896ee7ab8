/*
 * Starts real shell children through `spawn_child` and checks their streams, descriptors,
 * environment, signal mask and start error. A typical test builds a spec, spawns, reads the output
 * to its end and only then waits for the exit, because a child blocked on a full pipe would never
 * finish. Two scripts read /proc, so these tests expect a Linux system.
 */
#include "korin/core/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "korin/core/posix_io.hpp"

namespace korin {
namespace {

std::string read_to_end(const UniqueFd& fd) {
  std::string all;
  char buf[4096];
  while (true) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    // A read error ends the text just as the end of the stream does, so it would show up as a
    // shortened text in the comparison.
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  EXPECT_EQ(retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }), pid);
  // This is the raw wait status; 0 means a normal exit with code 0.
  return status;
}

ChildSpec shell(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = environment_with({})};
}

TEST(SpawnChild, StreamsGoWhereAsked) {
  struct Case {
    std::string script;
    ChildStream in, out, err;
    std::string input;  // written to a piped input, which is then closed
    std::string want_out, want_err;
  };
  using S = ChildStream;
  // `want_err` is compared only in rows that pipe the error stream; in the others it is left
  // empty.
  const Case cases[] = {
      {"cat", S::Pipe, S::Pipe, S::Inherit, "hello\nworld", "hello\nworld", ""},
      {"cat; echo end", S::Null, S::Pipe, S::Inherit, "", "end\n", ""},
      {"echo out; echo err >&2", S::Null, S::Pipe, S::Pipe, "", "out\n", "err\n"},
      {"echo err >&2; echo out", S::Null, S::Pipe, S::Null, "", "out\n", ""},
  };
  for (const auto& c : cases) {
    ChildSpec spec = shell(c.script);
    spec.in = c.in;
    spec.out = c.out;
    spec.err = c.err;
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << c.script;
    EXPECT_EQ(static_cast<bool>(child->in), c.in == S::Pipe) << c.script;
    EXPECT_EQ(static_cast<bool>(child->err), c.err == S::Pipe) << c.script;
    if (child->in) {
      // The input is written whole before any output is read. That works for a few bytes, but with
      // more than the pipes can hold both sides would block.
      ASSERT_TRUE(write_all(child->in.get(), c.input)) << c.script;
      // `cat` stops at the end of its input, so without this close the read below would never
      // return.
      child->in.reset();
    }
    EXPECT_EQ(read_to_end(child->out), c.want_out) << c.script;
    if (child->err) {
      EXPECT_EQ(read_to_end(child->err), c.want_err) << c.script;
    }
    EXPECT_EQ(wait_for(child->pid), 0) << c.script;
  }
}

TEST(SpawnChild, NothingBeyondTheThreeStreamsReachesTheChild) {
  const UniqueFd held = open_fd("/dev/null", O_RDONLY);
  ASSERT_TRUE(held);
  // The same file without close-on-exec, as a careless library would hold it.
  const UniqueFd leaky(::fcntl(held.get(), F_DUPFD, 10));
  ASSERT_TRUE(leaky);
  // The duplicate is numbered 10 or higher, clear of the three standard streams, and the script
  // looks for exactly this number.
  const std::string fd = std::to_string(leaky.get());
  ChildSpec spec = shell("if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi");
  spec.out = ChildStream::Pipe;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_to_end(child->out), "closed\n");
  EXPECT_EQ(wait_for(child->pid), 0);
}

TEST(SpawnChild, EnvironmentReplacesOnlyTheNamedVariables) {
  ASSERT_EQ(::setenv("KORIN_CHILD_TEST", "old", 1), 0);
  // This name begins with the replaced one, so matching on the prefix without the `=` would
  // wrongly drop it.
  ASSERT_EQ(::setenv("KORIN_CHILD_TEST_LONGER", "kept", 1), 0);
  ChildSpec spec = shell("env | grep '^KORIN_CHILD_TEST' | sort");
  spec.env = environment_with({"KORIN_CHILD_TEST=new", "KORIN_CHILD_ADDED=1"});
  spec.out = ChildStream::Pipe;
  auto child = spawn_child(spec);
  ::unsetenv("KORIN_CHILD_TEST");
  ::unsetenv("KORIN_CHILD_TEST_LONGER");
  // Checked after both variables are unset, since a failing ASSERT leaves the test at once and
  // would pass them on to later tests.
  ASSERT_TRUE(child);
  // KORIN_CHILD_ADDED does not match the script's pattern, so it does not appear here.
  EXPECT_EQ(read_to_end(child->out), "KORIN_CHILD_TEST=new\nKORIN_CHILD_TEST_LONGER=kept\n");
  EXPECT_EQ(wait_for(child->pid), 0);

  const auto env = environment_with({"KORIN_CHILD_B=2", "KORIN_CHILD_A=1"});
  ASSERT_GE(env.size(), 2u);
  // Additions stand at the end in the order given, not sorted.
  EXPECT_EQ(env[env.size() - 2], "KORIN_CHILD_B=2");
  EXPECT_EQ(env.back(), "KORIN_CHILD_A=1");
}

TEST(SpawnChild, TheChildStartsWithNoSignalBlocked) {
  // As the daemon holds its termination signals for a thread that takes them.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  ChildSpec spec = shell("grep '^SigBlk:' /proc/self/status");
  spec.out = ChildStream::Pipe;
  auto child = spawn_child(spec);
  // The old mask is put back before the first check that could leave the test.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(child);
  // The mask is printed as 16 hex digits. An inherited SIGTERM, signal 15, would set bit 14 and
  // show as 0000000000004000.
  EXPECT_EQ(read_to_end(child->out), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(wait_for(child->pid), 0);
}

TEST(SpawnChild, AMissingProgramIsTheErrorOfItsStart) {
  ChildSpec spec{.program = "/nonexistent/korin-child", .args = {}, .env = environment_with({})};
  spec.out = ChildStream::Pipe;
  auto child = spawn_child(spec);
  // The failed exec must surface as the result of the spawn, not as a child that starts and exits
  // with a status.
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ENOENT);
}

}  // namespace
}  // namespace korin
