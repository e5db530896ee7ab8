// Back-end resolution against a loopback stand-in for the chat server.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korin/polish/backend.hpp"
#include "loopback_http.hpp"

namespace korin::polish {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers every request with one fixed status and remembers the request lines.
class StubServer {
 public:
  explicit StubServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~StubServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> requests() {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n > 0) {
        std::string req(buf, static_cast<size_t>(n));
        std::lock_guard guard(mutex_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      const std::string reply = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}", status_);
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int status_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A loopback port with nothing listening on it.
std::string closed_host() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
}

TEST(ProbeOllama, OnlyA2xxAnswerCounts) {
  for (auto [status, want] : std::vector<std::pair<int, bool>>{{200, true}, {204, true}, {404, false}, {500, false}}) {
    StubServer server(status);
    EXPECT_EQ(probe_ollama(server.endpoint() + "//", 2s), want) << status;
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /api/tags HTTP/1.1"}) << status;
  }
  EXPECT_FALSE(probe_ollama("http://" + closed_host(), 2s));
  EXPECT_FALSE(probe_ollama("not a url", 2s));
}

TEST(ProbeOllama, AnswersAtTheHeadWithoutReadingTheBody) {
  testing::LoopbackHttp server;
  server.reply("/api/tags", {200, R"({"models":[]})", 0ms, 5000ms});
  EXPECT_TRUE(probe_ollama(server.endpoint(), 1s));
}

TEST(LocalEndpoint, OnlyLoopbackHostsAreLocal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:11434", true},  {"http://LocalHost", true},       {"http://127.0.0.1:11434/", true},
      {"https://127.9.9.9", true},       {"http://[::1]:80", true},        {"http://user@127.0.0.1:1", true},
      {"http://10.0.0.1:11434", false},  {"https://example.com", false},   {"http://[::2]", false},
      {"localhost:11434", false},        {"", false},                      {"http://128.0.0.1", false},
  };
  for (const auto& [endpoint, local] : cases) EXPECT_EQ(is_local_endpoint(endpoint), local) << endpoint;
  EXPECT_EQ(endpoint_host("https://Example.com:8080/x"), "example.com");
  EXPECT_EQ(endpoint_host("example.com"), std::nullopt);
}

TEST(ResolveBackend, SystemAndRemoteKeepTheConfiguredEndpoint) {
  StubServer server(200);
  BundledOllamaConfig config{server.endpoint() + "/", closed_host(), std::nullopt, 30s, BackendKind::System};
  auto system = resolve_polish_backend(config, {});
  ASSERT_TRUE(system);
  EXPECT_EQ(system->endpoint, server.endpoint() + "/");
  EXPECT_EQ(system->server_pid(), std::nullopt);

  config.kind = BackendKind::Remote;
  config.endpoint = "https://polish.example.invalid/v1";
  auto remote = resolve_polish_backend(config, {});
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->endpoint, "https://polish.example.invalid/v1");
  EXPECT_EQ(server.requests().size(), 1u);  // a remote endpoint is never probed
}

TEST(ResolveBackend, FailuresCarryTheirStage) {
  const std::string nobody = "http://" + closed_host();
  struct Case {
    BackendKind kind;
    std::string_view stage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {BackendKind::Embedded, "resolve_embedded",
       "polish_backend=embedded has no HTTP endpoint. Construct EmbeddedPolisher with --embedded-model-path instead."},
      {BackendKind::System, "resolve_system",
       "polish_backend=system but no Ollama is listening at " + nobody +
           ". Start ollama (`ollama serve`) or switch to backend=auto."},
      {BackendKind::Auto, "find_bundled_ollama",
       "no bundled Ollama binary found and no override set. Set polish_backend=system to use your own Ollama install, "
       "or polish_backend=remote with polish_endpoint=<url>."},
      {BackendKind::Bundled, "find_bundled_ollama",
       "no bundled Ollama binary found and no override set. Set polish_backend=system to use your own Ollama install, "
       "or polish_backend=remote with polish_endpoint=<url>."},
  };
  for (const auto& c : cases) {
    BundledOllamaConfig config{nobody, closed_host(), std::nullopt, 30s, c.kind};
    auto r = resolve_polish_backend(config, {"/nonexistent/ollama"});
    ASSERT_FALSE(r) << debug_name(c.kind);
    EXPECT_EQ(r.error().kind, PipelineErrorKind::Polish);
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ResolveBackend, AnAnsweringPrivateServerIsReusedWithoutStartingOne) {
  StubServer server(200);
  const std::string host = server.endpoint().substr(7);
  BundledOllamaConfig config{"http://127.0.0.1:11434", host, std::nullopt, 30s, BackendKind::Auto};
  auto r = resolve_polish_backend(config, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->endpoint, server.endpoint());
  EXPECT_EQ(r->server_pid(), std::nullopt);
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korin-backend-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write_script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << body;
    fs::permissions(p, perms);
    return p;
  }
  fs::path dir_;
};

TEST_F(ScratchDir, CandidatesAreSearchedInOrderAndDirectoriesSkipped) {
  const fs::path exe = dir_ / "bin" / "korin-daemon";
  auto candidates = bundled_server_candidates(exe);
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates[0], dir_ / "bin" / "ollama");
  EXPECT_EQ(candidates[1], dir_ / "bin" / ".." / "Resources" / "ollama");
  EXPECT_EQ(candidates[4], "/usr/libexec/korin/bin/ollama");
  EXPECT_EQ(bundled_server_candidates(std::nullopt).size(), 2u);

  fs::create_directories(dir_ / "bin" / "ollama");  // a directory named like the program
  fs::create_directories(dir_ / "Resources");
  const fs::path real = write_script("real-ollama", "#!/bin/sh\n");
  fs::create_symlink(real, dir_ / "Resources" / "ollama");
  EXPECT_EQ(find_bundled_server(candidates), candidates[1]);
}

TEST_F(ScratchDir, AStartedServerThatNeverAnswersIsGivenUp) {
  const fs::path mute = write_script("ollama", "#!/bin/sh\nexec sleep 30\n");
  const std::string host = closed_host();
  BundledOllamaConfig config{"http://127.0.0.1:11434", host, std::nullopt, 0ms, BackendKind::Bundled};
  auto r = resolve_polish_backend(config, {mute});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "wait_for_ready");
  EXPECT_EQ(r.error().message, "bundled ollama did not become ready at http://" + host + " within 0s");
}

TEST_F(ScratchDir, AServerProgramThatCannotStartIsReported) {
  const fs::path plain = write_script("ollama", "not a program", fs::perms::owner_read);
  BundledOllamaConfig config{"http://127.0.0.1:11434", closed_host(), plain, 30s, BackendKind::Bundled};
  auto r = resolve_polish_backend(config, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "spawn_bundled");
  EXPECT_TRUE(r.error().message.starts_with("failed to spawn ollama at " + plain.string() + ": ")) << r.error().message;
}

TEST(FormatDuration, NamesWholeAndPartSeconds) {
  EXPECT_EQ(format_duration(30s), "30s");
  EXPECT_EQ(format_duration(0ms), "0s");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
}

}  // namespace
}  // namespace korin::polish
