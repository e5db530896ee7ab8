// Turning the polish back-end choice into the chat endpoint to talk to, starting a private
// Ollama server when the choice asks for one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korin/core/pipeline_error.hpp"
#include "korin/polish/backend_kind.hpp"

namespace korin::polish {

struct BundledOllamaConfig {
  std::string endpoint;                         // the configured chat endpoint
  std::string host;                             // host:port of a private server
  std::optional<std::filesystem::path> binary;  // started instead of searching
  std::chrono::milliseconds ready_timeout{30'000};
  BackendKind kind = BackendKind::Embedded;
};

// One started server process; killed (SIGKILL, not waited for) when dropped.
class ManagedChild {
 public:
  explicit ManagedChild(pid_t pid) : pid_(pid) {}
  ManagedChild(ManagedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ManagedChild& operator=(ManagedChild&& other) noexcept;
  ManagedChild(const ManagedChild&) = delete;
  ManagedChild& operator=(const ManagedChild&) = delete;
  ~ManagedChild() { kill(); }

  pid_t pid() const { return pid_; }

 private:
  void kill();
  pid_t pid_ = -1;
};

struct ResolvedBackend {
  std::string endpoint;
  std::optional<ManagedChild> server;  // only when this resolution started one

  std::optional<std::uint32_t> server_pid() const {
    if (!server || server->pid() <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(server->pid());
  }
};

// Whether GET <endpoint without trailing '/'>/api/tags answers 2xx within `timeout`.
bool probe_ollama(std::string_view endpoint, std::chrono::milliseconds timeout);

// Whether requests to `endpoint` stay on this machine: localhost, 127.0.0.0/8 or ::1.
bool is_local_endpoint(std::string_view endpoint);
// The endpoint as logged: a password in its user part replaced by "***".
std::string redact_endpoint(std::string_view endpoint);
// The host part of a URL, none when `endpoint` is no URL with a host.
std::optional<std::string> endpoint_host(std::string_view endpoint);

// The places a server program is looked for, in order; `executable` is the running
// program's path, none when unknown.
std::vector<std::filesystem::path> bundled_server_candidates(const std::optional<std::filesystem::path>& executable);
// The first candidate that is a regular file (links followed).
std::optional<std::filesystem::path> find_bundled_server(const std::vector<std::filesystem::path>& candidates);

// "30s", "1.5s", "500ms": how a time-out is named in messages.
std::string format_duration(std::chrono::milliseconds duration);

// Blocks for as long as the resolution takes (up to the ready time-out when a server is
// started). Errors are kind Polish: resolve_embedded, resolve_system, find_bundled_ollama,
// spawn_bundled, wait_for_ready.
PipelineResult<ResolvedBackend> resolve_polish_backend(const BundledOllamaConfig& config);

// The same with the candidate list given (tests); the daemon's list comes from /proc/self/exe.
PipelineResult<ResolvedBackend> resolve_polish_backend(const BundledOllamaConfig& config,
                                                       const std::vector<std::filesystem::path>& candidates);

}  // namespace korin::polish
