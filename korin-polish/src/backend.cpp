/*
 * Turns the configured back-end kind into an endpoint to talk to, together with the server process
 * when one was started for it. The bundled path first reuses a server that already answers at its
 * private address; otherwise it picks a program, starts it, drains its output on detached threads
 * and probes until it is ready or the time is up. A started server's pid lives in a ManagedChild
 * that moves to the caller with the result, while a reused, system or remote server comes without
 * one. The endpoint helpers judge whether text leaves this machine and mask passwords for the log.
 */
#include "korin/polish/backend.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "endpoint_url.hpp"
#include "http_client.hpp"
#include "korin/core/child.hpp"
#include "korin/core/error.hpp"
#include "korin/core/log.hpp"
#include "korin/core/posix_io.hpp"
#include "korin/core/thread.hpp"
#include "korin/core/unique_fd.hpp"

namespace korin::polish {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child already held is killed before the other pid is taken, since overwriting pid_ first
// would lose the only handle on it. The exchange leaves -1 behind, so two handles never own one
// process, and the self check keeps an assignment to itself from killing its own child.
ManagedChild& ManagedChild::operator=(ManagedChild&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void ManagedChild::kill() {
  // To kill(2), pid 0 means the caller's process group and -1 means every process it may signal,
  // so an empty handle must stop here.
  if (pid_ <= 0) return;
  // Cleared before the signal is sent, so a second call does nothing and cannot hit a pid the
  // system has since reused.
  const pid_t pid = std::exchange(pid_, -1);
  if (::kill(pid, SIGKILL) != 0) {
    log::warn("polish::backend", fmt::format("drop: start_kill failed: {}", os_error_text(errno)));
    return;
  }
  // Reaped off the caller's thread and detached: dropping does not wait for the exit, and the
  // reaper outlives the handle it came from.
  spawn_thread("korin-child-reaper", [pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// True when the server answers its model list with a 2xx status within the time-out. A client that
// cannot be built counts as no server, so callers see one kind of "not there".
bool probe_ollama(std::string_view endpoint, std::chrono::milliseconds timeout) {
  // The trailing slashes go first, because "/api/tags" brings its own and the path would otherwise
  // start with "//".
  std::string base(endpoint);
  while (base.ends_with('/')) base.pop_back();
  auto client = HttpClient::create(timeout);
  if (!client) return false;
  // The answer is the status: the body is not read.
  const HttpExchange reply = (*client)->get(base + "/api/tags", false);
  return !reply.failure && reply.head_received && reply.status >= 200 && reply.status <= 299;
}

std::optional<std::string> endpoint_host(std::string_view endpoint) {
  auto url = parse_endpoint_url(endpoint);
  if (!url || url->host.empty()) return std::nullopt;
  return url->host;
}

// An endpoint that does not parse counts as not local, so callers warn about it rather than stay
// silent.
bool is_local_endpoint(std::string_view endpoint) {
  auto url = parse_endpoint_url(endpoint);
  return url && url->is_loopback();
}

// Masks the password of an endpoint for logging: the authority "u:pw@h:1" becomes "u:***@h:1".
// Text without "://", without "@" in the authority or without a colon before that "@" comes back
// unchanged.
std::string redact_endpoint(std::string_view endpoint) {
  const auto scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos) return std::string(endpoint);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = endpoint.find_first_of("/?#", authority_start);
  // With no "/", "?" or "#" after the host, authority_end is npos; the count is then huge and
  // substr clamps it to the end. Ending the authority here keeps an "@" in the path or query from
  // being taken for the user part.
  const std::string_view authority = endpoint.substr(authority_start, authority_end - authority_start);
  // The last "@" ends the user part and the first colon ends the user name, so a password that
  // itself contains "@" or ":" is masked whole.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(endpoint);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(endpoint);
  std::string out(endpoint.substr(0, authority_start + colon + 1));
  out += "***";
  out += endpoint.substr(authority_start + at);
  return out;
}

// The order is the priority, as find_bundled_server takes the first match: places relative to the
// executable come before the system-wide ones.
std::vector<fs::path> bundled_server_candidates(const std::optional<fs::path>& executable) {
  std::vector<fs::path> out;
  // A bare file name has an empty parent, and joining "ollama" to that would give a path looked up
  // in the working directory.
  if (executable && !executable->parent_path().empty()) {
    const fs::path d = executable->parent_path();
    out.push_back(d / "ollama");
    out.push_back(d / ".." / "Resources" / "ollama");
    out.push_back(d / ".." / "libexec" / "korin" / "bin" / "ollama");
    out.push_back(d / ".." / "libexec" / "korin" / "ollama");
  }
  out.push_back(fs::path("/usr/libexec/korin/bin") / "ollama");
  out.push_back(fs::path("/usr/libexec/korin") / "ollama");
  return out;
}

std::optional<fs::path> find_bundled_server(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file matches, while a directory of that
    // name is passed over. The path is returned as listed, with any ".." still in it.
    if (::stat(c.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return c;
  }
  return std::nullopt;
}

// Whole seconds print as "2s", less than a second as "250ms", and the rest as a decimal fraction
// without trailing zeros.
std::string format_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padding to three digits keeps the place value: 1050 ms gives "050", trimmed to "05", hence
  // "1.05s" and not "1.5s".
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.ends_with('0')) frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

namespace {

// Each line the server writes becomes a DEBUG event; the thread ends with the stream.
void pump_child_output(UniqueFd stream, std::string target) {
  // Detached: it lives as long as the server's output does, past the start-up that made it.
  spawn_thread("korin-ollama-log", [stream = std::move(stream), target = std::move(target)] {
    // Holds an unfinished line between reads, since one read may end in the middle of a line or
    // bring several.
    std::string pending;
    char buf[8192];
    while (true) {
      const ssize_t n = retry_on_eintr([&] { return ::read(stream.get(), buf, sizeof buf); });
      // Ends on end of file or on a read error; interrupted calls were already retried.
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        if (line.ends_with('\r')) line.pop_back();
        log::debug(target, line);
        pending.erase(0, nl + 1);
      }
    }
  }).detach();
}

// Its output is ours to read; nothing of the daemon beyond the three streams reaches it.
std::expected<Child, int> spawn_server(const fs::path& binary, const std::string& host) {
  // OLLAMA_HOST makes the server listen where the caller will probe, and the negative keep-alive
  // keeps a loaded model in memory between dictations. Both outputs are pipes that must be
  // drained, or the server would block once one filled up.
  return spawn_child({.program = binary,
                      .args = {"serve"},
                      .env = environment_with({"OLLAMA_HOST=" + host, "OLLAMA_KEEP_ALIVE=-1m"}),
                      .in = ChildStream::Null,
                      .out = ChildStream::Pipe,
                      .err = ChildStream::Pipe});
}

PipelineResult<ResolvedBackend> ensure_bundled_ollama(const BundledOllamaConfig& config,
                                                      const std::vector<fs::path>& candidates) {
  const std::string private_endpoint = "http://" + config.host;
  // A server that already answers here is used as it is. No child goes into the result, so the
  // caller does not end a process it did not start.
  if (probe_ollama(private_endpoint, 2s)) {
    log::info("polish::backend", "bundled ollama already ready", {{"host", config.host}});
    return ResolvedBackend{private_endpoint, std::nullopt};
  }
  // A configured binary wins outright; the candidates are searched only when there is none.
  std::optional<fs::path> binary = config.binary ? config.binary : find_bundled_server(candidates);
  if (!binary) {
    return std::unexpected(PipelineError::polish(
        "find_bundled_ollama",
        "no bundled Ollama binary found and no override set. Set polish_backend=system to use your own Ollama "
        "install, or polish_backend=remote with polish_endpoint=<url>."));
  }
  log::info("polish::backend", "spawning bundled ollama", {{"binary", binary->string()}, {"host", config.host}});
  auto spawned = spawn_server(*binary, config.host);
  if (!spawned) {
    return std::unexpected(PipelineError::polish(
        "spawn_bundled",
        fmt::format("failed to spawn ollama at {}: {}", binary->string(), os_error_text(spawned.error()))));
  }
  // From here the process has an owner: success moves the handle into the result, and a time-out
  // drops it on return.
  ManagedChild child(spawned->pid);
  pump_child_output(std::move(spawned->out), "polish::backend::stdout");
  pump_child_output(std::move(spawned->err), "polish::backend::stderr");

  const auto deadline = std::chrono::steady_clock::now() + config.ready_timeout;
  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    // The first pass does not sleep. Ticks are 200 ms apart on a fixed grid, so a probe that takes
    // longer than that is followed by the next one at once.
    std::this_thread::sleep_until(next_tick);
    next_tick += 200ms;
    if (probe_ollama(private_endpoint, 500ms)) {
      log::info("polish::backend", fmt::format("bundled ollama ready at {}", private_endpoint));
      return ResolvedBackend{private_endpoint, std::move(child)};
    }
    // Checked after the probe, so even a zero ready_timeout gets one attempt, and the whole wait
    // can overrun the limit by about one probe.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return std::unexpected(
      PipelineError::polish("wait_for_ready", fmt::format("bundled ollama did not become ready at {} within {}",
                                                          private_endpoint, format_duration(config.ready_timeout))));
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

}  // namespace

PipelineResult<ResolvedBackend> resolve_polish_backend(const BundledOllamaConfig& config,
                                                       const std::vector<fs::path>& candidates) {
  switch (config.kind) {
    case BackendKind::Embedded:
      return std::unexpected(PipelineError::polish(
          "resolve_embedded",
          "polish_backend=embedded has no HTTP endpoint. Construct EmbeddedPolisher with --embedded-model-path "
          "instead."));
    case BackendKind::Auto:
      log::info("polish::backend", "backend=auto; spawning bundled Ollama");
      return ensure_bundled_ollama(config, candidates);
    case BackendKind::Bundled:
      return ensure_bundled_ollama(config, candidates);
    case BackendKind::System:
      // The user's own server is probed but never started, and it is returned without a child.
      if (probe_ollama(config.endpoint, 2s)) return ResolvedBackend{config.endpoint, std::nullopt};
      return std::unexpected(PipelineError::polish(
          "resolve_system", fmt::format("polish_backend=system but no Ollama is listening at {}. Start ollama "
                                        "(`ollama serve`) or switch to backend=auto.",
                                        config.endpoint)));
    case BackendKind::Remote:
      // A remote endpoint is accepted without a probe, so an unreachable one first shows up when a
      // request is made. The warning does not stop anything.
      if (!is_local_endpoint(config.endpoint)) {
        log::warn("polish::backend",
                  "polish backend=remote resolves to a non-local host — transcripts will leave this machine",
                  {{"endpoint", redact_endpoint(config.endpoint)},
                   {"host", endpoint_host(config.endpoint).value_or(redact_endpoint(config.endpoint))}});
      }
      return ResolvedBackend{config.endpoint, std::nullopt};
  }
  // Reached only by a value outside the enumerators, such as one cast from a bad number.
  return std::unexpected(PipelineError::polish("resolve_embedded", "unknown polish back-end"));
}

PipelineResult<ResolvedBackend> resolve_polish_backend(const BundledOllamaConfig& config) {
  // Only the Ollama kinds search for a server program.
  if (config.kind != BackendKind::Auto && config.kind != BackendKind::Bundled)
    return resolve_polish_backend(config, {});
  return resolve_polish_backend(config, bundled_server_candidates(own_executable()));
}

}  // namespace korin::polish
