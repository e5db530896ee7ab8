#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "korin/core/log.hpp"
#include "korin/core/process_exit.hpp"
#include "lifecycle/shutdown_task.hpp"
#include "runtime/runtime.hpp"

using namespace korin;
using namespace korin::daemon;
namespace fs = std::filesystem;

namespace {

SharedIpcContext make_context(std::optional<std::uint32_t> server_pid = std::nullopt) {
  auto [tx, rx] = channel<WorkerCommand>();
  return std::make_shared<IpcContext>(std::move(tx), std::nullopt, server_pid, RuntimeConfig{});
}

fs::path temp_socket_path() {
  std::string tmpl = (fs::temp_directory_path() / "korin-shutdown-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data())) / "korin.sock";
}

// Runs the task with its exit captured; gives the exit code and what it logged.
struct TaskRun {
  int exit_code = -1;
  std::string stdout_text;
};

// The file at `path` as the socket file the daemon bound; a path that names nothing as the
// file that was bound there and has gone since.
ipc::SocketFile bound_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {path.string(), 0, 0};
  return {path.string(), st.st_dev, st.st_ino};
}

TaskRun run_task(const ipc::SocketFile& socket, SharedIpcContext ctx) {
  log::set_filter("info");
  auto notify = ctx->shutdown_notify;
  notify->notify_one();  // before the task waits: the permit must be kept

  char name[] = "/tmp/korin-shutdown-out-XXXXXX";
  int tmp = ::mkstemp(name);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(tmp, STDOUT_FILENO);
  TaskRun run;
  shutdown_task(socket, notify, ctx, [&](int code) { run.exit_code = code; });
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(tmp);
  std::ifstream in(name);
  run.stdout_text.assign(std::istreambuf_iterator<char>(in), {});
  ::unlink(name);
  return run;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ShutdownTask, FencesRunRemovesSocketAndExitsZero) {
  fs::path socket = temp_socket_path();
  std::ofstream(socket) << "";
  auto ctx = make_context();
  RunFence fence = RunFence::make();
  install_run_fence(*ctx, fence);

  TaskRun run = run_task(bound_at(socket), ctx);

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(fence.fenced->load());
  EXPECT_TRUE(fence.stt_cancel->load());
  EXPECT_TRUE(fence.inject_cancel->load());
  EXPECT_TRUE(ctx->run_fence.has_value()) << "the fence stays in the slot";
  EXPECT_TRUE(contains(run.stdout_text, "korin_daemon: ipc shutdown requested; exiting"));
  EXPECT_TRUE(contains(run.stdout_text, "korin_daemon: shutdown task fenced in-flight dictation run"));
  EXPECT_FALSE(contains(run.stdout_text, "polish::backend"));
  fs::remove_all(socket.parent_path());
}

// The path may name another file by now: the socket of a daemon started where our folder was
// before it moved away, or anything else. Only the file this daemon bound is taken away.
TEST(ShutdownTask, LeavesWhateverTheSocketPathNamesInsteadOfTheBoundFile) {
  const fs::path socket = temp_socket_path();
  std::ofstream(socket) << "";
  const ipc::SocketFile bound = bound_at(socket);
  const fs::path aside = socket.parent_path() / "moved.sock";
  fs::rename(socket, aside);
  std::ofstream(socket) << "another daemon's";

  TaskRun run = run_task(bound, make_context());

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(fs::exists(socket));
  EXPECT_TRUE(fs::exists(aside));
  fs::remove_all(socket.parent_path());
}

TEST(ShutdownTask, NothingInFlightAndNoSocketStillExitsZero) {
  fs::path socket = temp_socket_path();  // never created
  TaskRun run = run_task(bound_at(socket), make_context());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(contains(run.stdout_text, "ipc shutdown requested; exiting"));
  EXPECT_FALSE(contains(run.stdout_text, "fenced in-flight"));
  EXPECT_FALSE(contains(run.stdout_text, "signaling bundled ollama"));
  fs::remove_all(socket.parent_path());
}

TEST(ShutdownTask, SignalsTheServerTheDaemonStarted) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  fs::path socket = temp_socket_path();
  TaskRun run = run_task(bound_at(socket), make_context(static_cast<std::uint32_t>(child)));

  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && reaped == 0; ++i) {
    reaped = ::waitpid(child, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped == 0) {  // never signalled: do not leave it behind
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the server process was not signalled";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(
      contains(run.stdout_text, fmt::format("polish::backend: signaling bundled ollama for shutdown pid={}", child)))
      << run.stdout_text;
  EXPECT_EQ(run.exit_code, 0);
  fs::remove_all(socket.parent_path());
}

TEST(ShutdownTaskDeathTest, SpawnedTaskEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this body; a socket path that never exists leaves nothing behind.
  const fs::path socket = fs::temp_directory_path() / "korin-shutdown-death-never-created.sock";
  EXPECT_EXIT(
      {
        Runtime runtime(2);
        auto ctx = make_context();
        spawn_shutdown_task(runtime, bound_at(socket), ctx->shutdown_notify, ctx, [](int code) { exit_process(code); });
        ctx->shutdown_notify->notify_one();
        std::this_thread::sleep_for(std::chrono::seconds(30));  // the task exits long before
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}
