// The control server on a real socket: set-up, framing across reads, and closing faults.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <asio/io_context.hpp>
#include <fstream>

#include "ipc/shutdown_watchdog.hpp"
#include "korin/protocol/limits.hpp"
#include "test_ipc_support.hpp"

using namespace korin::daemon;
using namespace korin::daemon::testing;

namespace {

constexpr std::string_view kOk = R"({"ok":true})";

struct ServerTest : ::testing::Test {
  ContextFixture f;
  TempDir dir;
  std::string path = (dir.path / "korin.sock").string();
};

}  // namespace

TEST_F(ServerTest, ReplacesWhateverIsAtThePathAndRestrictsIt) {
  enum class Leftover { None, RegularFile, StaleSocket };
  for (auto leftover : {Leftover::None, Leftover::RegularFile, Leftover::StaleSocket}) {
    std::filesystem::remove(path);
    if (leftover == Leftover::RegularFile) std::ofstream(path) << "not a socket";
    if (leftover == Leftover::StaleSocket) {
      ServerFixture killed(path, f.ctx, f.hooks);  // its file stays after it ends
    }
    ServerFixture server(path, f.ctx, f.hooks);
    LineClient client(path);
    ASSERT_TRUE(client.connected());
    client.send("{\"op\":\"ping\"}\n");
    EXPECT_EQ(client.read_line(), kOk);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ServerTest, SpawningBindsAtOnceInTheHeldDirectory) {
  // The directory is held open, then its path is made to name another one.
  const auto held = dir.path / "held";
  const auto moved = dir.path / "moved";
  std::filesystem::create_directory(held);
  korin::UniqueFd held_fd(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::filesystem::rename(held, moved);
  std::filesystem::create_directory(held);
  const std::string shown = (held / "korin.sock").string();
  const std::string made = (moved / "korin.sock").string();

  asio::io_context io;
  EXPECT_TRUE(ipc::spawn_ipc_server(io, shown, f.ctx, f.hooks, held_fd.get()).has_value());
  // Nothing has run on `io` yet: a client that connects now waits in the backlog.
  LineClient client(made);
  ASSERT_TRUE(client.connected());
  EXPECT_FALSE(std::filesystem::exists(shown));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::thread serving([&] { io.run(); });
  client.send("{\"op\":\"ping\"}\n");
  EXPECT_EQ(client.read_line(), kOk);
  io.stop();
  serving.join();
}

TEST_F(ServerTest, UnbindablePathStopsOnlyTheServer) {
  enable_info_logs();
  const std::string long_path = (dir.path / std::string(120, 's')).string();
  asio::io_context io;
  std::string out = capture_stdout([&] {
    EXPECT_FALSE(ipc::spawn_ipc_server(io, long_path, f.ctx, f.hooks).has_value());  // the banner then names no socket
    io.run();                                                                        // the server task ends at once
  });
  EXPECT_NE(out.find("ERROR korin_daemon: ipc server stopped error=bind IPC socket " + long_path + "\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(long_path));
}

TEST_F(ServerTest, FramesLinesAcrossAndWithinWrites) {
  ServerFixture server(path, f.ctx, f.hooks);
  LineClient client(path);
  client.send("{\"op\":\"ping\"}\n{\"op\":\"status\"}\n");
  EXPECT_EQ(client.read_line(), kOk);
  EXPECT_TRUE(client.read_line().value_or("").starts_with(R"({"running":true,"pid":)"));
  // A request split over writes, a large line collected across many reads.
  client.send("{\"op\":");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.send("\"ping\"}\r\n");
  EXPECT_EQ(client.read_line(), kOk);
  client.send("{\"op\":\"ping\",\"pad\":\"" + std::string(100'000, 'x') + "\"}\n");
  EXPECT_EQ(client.read_line(), kOk);
  // The last line may end with the stream.
  client.send("{\"op\":\"ping\"}");
  client.shut_write();
  EXPECT_EQ(client.read_line(), kOk);
  EXPECT_TRUE(client.at_end());
}

TEST_F(ServerTest, ClosingFaultsEndOnlyTheirConnection) {
  enable_info_logs();
  ServerFixture server(path, f.ctx, f.hooks);
  const struct {
    std::string name;
    std::string bytes;
    std::string logged;
  } cases[] = {
      {"invalid UTF-8", "{\"op\":\"ping\"}\n{\"op\":\"\xff\"}\n",
       "ipc client error error=stream did not contain valid UTF-8"},
      {"over-long line", "{\"op\":\"ping\"}\n" + std::string(korin::protocol::kMaxLine + 1, ' '),
       "ipc client error error=request line longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    LineClient client(path);
    std::string out = capture_stdout_until(
        [&] {
          client.send(c.bytes);
          EXPECT_EQ(client.read_line(), kOk) << c.name;  // earlier requests are answered
          EXPECT_TRUE(client.at_end()) << c.name;        // then closed without a reply
        },
        c.logged);
    EXPECT_NE(out.find(c.logged), std::string::npos) << c.name << ": " << out;
  }
  {
    LineClient gone(path);
    gone.send("{\"op\":\"press\",\"which\":\"quick\"}\n");
  }  // closed before the reply: the request still runs
  EXPECT_EQ(f.worker_rx.recv_for(std::chrono::seconds(60)),
            (WorkerCommand{WorkerCommandKind::Press, korin::HotkeyKind::Quick}));
  LineClient after(path);
  after.send("{\"op\":\"ping\"}\n");
  EXPECT_EQ(after.read_line(), kOk);
}

TEST_F(ServerTest, ShutdownIsAnsweredAndStartsTheWatchdog) {
  ServerFixture server(path, f.ctx, f.hooks);
  LineClient client(path);
  client.send("{\"op\":\"shutdown\"}\n");
  EXPECT_EQ(client.read_line(), kOk);
  EXPECT_EQ(*f.watchdogs, 1);
  EXPECT_TRUE(f.ctx->shutdown_notify->wait_for(std::chrono::seconds(60)));
  // The exit hold taken for the reply is given back once the reply is out.
  for (int i = 0; i < 6000 && ipc::shutdown_replies_pending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ipc::shutdown_replies_pending());
}

TEST_F(ServerTest, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  enable_info_logs();
  ServerFixture server(path, f.ctx, f.hooks);
  // Let the other user reach the socket at all, so the server's own check is what refuses.
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  std::string out = capture_stdout_until(
      [&] {
        pid_t child = ::fork();
        if (child == 0) {
          if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
          LineClient client(path);
          if (!client.connected()) ::_exit(4);
          client.send("{\"op\":\"press\",\"which\":\"quick\"}\n");
          ::_exit(client.read_line() ? 1 : 0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got a reply (1) or could not connect (3, 4)";
      },
      "ipc peer refused");
  EXPECT_NE(out.find("WARN korin_daemon::ipc: ipc peer refused: another user peer_uid=65534"), std::string::npos)
      << out;
  EXPECT_EQ(f.worker_rx.len(), 0u);
}
