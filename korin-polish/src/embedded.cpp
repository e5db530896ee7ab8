/*
 * Runs polish and translate requests through a separate worker process, exchanging one JSON object
 * per line over its stdin and stdout. A request takes a fresh id, is encoded, waits for the
 * exchange lock, is written, and then lines are read until one carries the same id. The lock stays
 * held from the first written byte to the reply, since the pipes and the read buffer are shared by
 * concurrent callers. The lazy variant starts its worker on the first request and keeps it in a
 * slot for later ones. Failures are returned as errors whose codes name the step that failed.
 */
#include "korin/polish/embedded.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "korin/core/child.hpp"
#include "korin/core/dirs.hpp"
#include "korin/core/json_reader.hpp"
#include "korin/core/log.hpp"
#include "korin/core/posix_io.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/text.hpp"
#include "korin/core/wire_records.hpp"
#include "korin/polish/embedded_gpu_layers.hpp"

namespace korin::polish {

namespace fs = std::filesystem;

// An override is returned before the model id is looked at, so an unknown id is an error only
// without one. Nothing here checks that the returned file exists.
Result<fs::path> resolve_embedded_model_path(std::string_view model_id, const std::optional<fs::path>& override_path) {
  if (override_path) return *override_path;
  if (model_id != kDefaultEmbeddedModelId) return fail(fmt::format("unknown embedded polish model id: {}", model_id));
  auto cache = cache_dir();
  if (!cache) return fail("no cache directory available");
  return models_dir_in(*cache) / "polish" / "Qwen3-4B-Q4_K_M.gguf";
}

Result<fs::path> locate_embedded_worker_beside(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  // A bare file name such as "daemon" has an empty parent path, and joining the worker name to
  // that would look in the current directory instead.
  if (dir.empty()) return fail("current daemon executable has no parent directory");
  fs::path worker = dir / kEmbeddedWorkerName;
  struct stat info {};
  // This only shows that the path can be reached. Whether the file can be executed comes out when
  // it is spawned.
  if (::stat(worker.c_str(), &info) != 0) {
    return fail(fmt::format("embedded polish worker not found beside daemon at {}", worker.string()));
  }
  return worker;
}

// Linux keeps /proc/self/exe pointing at the running binary, so the result depends neither on
// argv[0] nor on the working directory. Only the directory part is used, so the " (deleted)" that
// the kernel appends to the link once the binary is unlinked does no harm.
Result<fs::path> locate_embedded_worker() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(os_error_text(ec.value())).context("locate current daemon executable"));
  return locate_embedded_worker_beside(self);
}

// Two minutes is the floor, not the default: 30 s becomes 120000, while 300 s stays 300000.
std::int64_t embedded_worker_timeout_ms(std::chrono::milliseconds timeout) {
  return std::max<std::int64_t>(timeout.count(), 120'000);
}

// Doubled braces are fmt's escape for literal ones, so id 7 gives
// {"id":7,"transcript":...,"task":"polish"}. No line end is added here; request() sends it after
// the line.
std::string embedded_request_line(std::uint64_t id, const Transcript& transcript, EmbeddedTask task) {
  return fmt::format(R"({{"id":{},"transcript":{},"task":"{}"}})", id, write_transcript_json(transcript),
                     task == EmbeddedTask::Polish ? "polish" : "translate");
}

namespace {

// "exit status: 3", "signal: 9 (SIGKILL)": how an ended worker is described.
std::string describe_wait_status(int status) {
  // WEXITSTATUS and WTERMSIG have a meaning only once the matching WIF test has passed, so the
  // tests come first.
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // Gives "KILL" for 9, without the SIG prefix, and null for numbers that have no abbreviation,
    // such as real-time signals. Those are shown by number alone.
    const char* name = ::sigabbrev_np(sig);
    std::string text = name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", status);
}

// Writes all of `data` with SIGPIPE held back for this thread, so a gone worker gives EPIPE
// instead of ending the daemon.
int write_to_child(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // A SIGPIPE caused by a write goes to the writing thread, so blocking it in this thread is
  // enough and the other threads keep their masks.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const int error = korin::write_all(fd, data).error;
  if (error == EPIPE) {
    // Consume the signal raised for this write before unblocking.
    const timespec zero{0, 0};
    sigset_t pending;
    sigpending(&pending);
    // The signal is consumed only if the caller did not have SIGPIPE blocked already; otherwise a
    // pending one may predate this write and is left for the caller. The zero timeout means this
    // never waits.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_set, SIGPIPE)) sigtimedwait(&pipe_set, nullptr, &zero);
  }
  // Has to come after the pending signal was consumed, because unblocking would deliver it at
  // once.
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return error;
}

// One reply as decoded, before its fields are checked against each other: decode_response()
// accepts ok without a value and a failure without an error text, and request() decides what those
// mean.
struct SidecarResponse {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<PolishedTranscript> value;
  std::optional<std::string> error;
};

// Strict about the four fields it knows and silent about others: a repeated or wrongly typed field
// fails the whole reply, while an unknown key is passed over.
json::Decoded<SidecarResponse> decode_response(const json::Value& object) {
  SidecarResponse out;
  bool seen_id = false;
  bool seen_ok = false;
  bool seen_value = false;
  bool seen_error = false;
  // Marks a field as seen, or fails if it already was. It runs before the type check, so a
  // repeated field is reported as a duplicate whatever its second value holds.
  const auto once = [](bool& seen, std::string_view name) -> json::Decoded<void> {
    if (seen) return std::unexpected(json::duplicate_field(name));
    seen = true;
    return {};
  };
  for (const auto& [key, value] : object.as_object()) {
    if (key == "id") {
      if (auto r = once(seen_id, "id"); !r) return std::unexpected(r.error());
      if (value.kind() != json::Value::Kind::UInt) return std::unexpected(json::invalid_type(value, "u64"));
      out.id = value.as_uint();
    } else if (key == "ok") {
      if (auto r = once(seen_ok, "ok"); !r) return std::unexpected(r.error());
      if (!value.is_bool()) return std::unexpected(json::invalid_type(value, "a boolean"));
      out.ok = value.as_bool();
    } else if (key == "value") {
      if (auto r = once(seen_value, "value"); !r) return std::unexpected(r.error());
      // Null means the same as leaving the field out, yet the field was marked as seen above, so
      // "value":null followed by a second "value" is still a duplicate.
      if (value.is_null()) continue;
      auto polished = read_polished_transcript(value);
      if (!polished) return std::unexpected(polished.error());
      out.value = std::move(*polished);
    } else if (key == "error") {
      if (auto r = once(seen_error, "error"); !r) return std::unexpected(r.error());
      if (value.is_null()) continue;
      if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
      out.error = value.as_string();
    }
  }
  // Fields may come in any order, so absence is known only after the loop. Without the seen flags,
  // a missing id could not be told from an id of 0.
  if (!seen_id) return std::unexpected(json::missing_field("id"));
  if (!seen_ok) return std::unexpected(json::missing_field("ok"));
  return out;
}

}  // namespace

// Takes over both pipe ends. The pid is kept as a plain number for child_gone(), which uses it to
// collect the exit status.
EmbeddedPolisher::EmbeddedPolisher(Child worker)
    : pid_(worker.pid), stdin_(std::move(worker.in)), stdout_(std::move(worker.out)) {}

EmbeddedPolisher::~EmbeddedPolisher() {
  // Closing our ends is the worker's signal to finish; it is neither killed nor waited for.
  stdin_.reset();
  stdout_.reset();
}

PipelineResult<PolishedTranscript> EmbeddedPolisher::polish(const Transcript& transcript, const CancelFlag& abandoned) {
  return request(transcript, EmbeddedTask::Polish, abandoned);
}

PipelineResult<PolishedTranscript> EmbeddedPolisher::translate(const Transcript& transcript,
                                                               const CancelFlag& abandoned) {
  return request(transcript, EmbeddedTask::Translate, abandoned);
}

namespace {

// How often a request that may be abandoned looks at its flag while it waits.
constexpr std::chrono::milliseconds kAbandonPoll{50};

// Shared by the wait for the lock and the wait for a reply, so callers see one code wherever the
// request was given up.
PipelineError abandoned_error() { return PipelineError::polish("embedded_sidecar_abandoned", "request abandoned"); }

PipelineError read_error(std::string text) { return PipelineError::polish("embedded_sidecar_read", std::move(text)); }

}  // namespace

// Returns a line with its line end, an empty optional once the stream has ended, or an error. The
// caller must hold exchange_, because buffer_ and stdout_ have no lock of their own here.
PipelineResult<std::optional<std::string>> EmbeddedPolisher::read_line(const CancelFlag& abandoned) {
  char chunk[8192];
  // With a flag, poll wakes every 50 ms to look at it. Without one there is nothing to look at, so
  // -1 waits until data or the end of the stream arrives.
  const int poll_ms = abandoned ? static_cast<int>(kAbandonPoll.count()) : -1;
  while (true) {
    // The buffer is searched before polling because one read can bring several lines. Polling
    // first could wait for new output while a complete reply already lies here.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      // The line is taken out before it is validated, so a line with bad UTF-8 fails one call and
      // is not met again by the next.
      buffer_.erase(0, nl + 1);
      if (!is_valid_utf8(line)) return std::unexpected(read_error("stream did not contain valid UTF-8"));
      return line;
    }
    // Checked after the buffer, so a complete line already received is handed out even if the
    // request was abandoned. A partial line stays in buffer_ for the next caller, who completes it
    // and drops it by its id.
    if (cancel_requested(abandoned)) return std::unexpected(abandoned_error());
    pollfd readable{stdout_.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, poll_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(read_error(os_error_text(errno)));
    if (ready == 0) continue;  // the flag is looked at again above
    // Poll also reports a hangup or error that was not asked for in events; the read then turns it
    // into 0 or an errno.
    const ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(read_error(os_error_text(errno)));
    if (n == 0) {
      if (buffer_.empty()) return std::optional<std::string>{};
      // Output that ends without a line end still counts as a line. The exchange leaves the buffer
      // empty, so the call after this one reports the end of the stream.
      std::string line = std::exchange(buffer_, {});
      if (!is_valid_utf8(line)) return std::unexpected(read_error("stream did not contain valid UTF-8"));
      return line;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Turns the end of the worker's stdout into an error, naming the exit status if it can be had.
PipelineResult<PolishedTranscript> EmbeddedPolisher::child_gone() {
  // A child can be reaped only once, and a second waitpid would fail with ECHILD, so the status is
  // kept for later requests that find the same worker gone.
  if (!exit_status_) {
    int status = 0;
    // WNOHANG returns 0 while the process still runs, for instance when it has closed stdout but
    // not yet ended. The status then stays unset and the more general message below is used.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) return std::unexpected(PipelineError::polish("embedded_sidecar_wait", os_error_text(errno)));
    if (r == pid_) exit_status_ = status;
  }
  if (exit_status_) {
    return std::unexpected(
        PipelineError::polish("embedded_sidecar_read",
                              fmt::format("worker exited before replying: {}", describe_wait_status(*exit_status_))));
  }
  return std::unexpected(PipelineError::polish("embedded_sidecar_read", "worker stdout closed before replying"));
}

PipelineResult<PolishedTranscript> EmbeddedPolisher::request(const Transcript& transcript, EmbeddedTask task,
                                                             const CancelFlag& abandoned) {
  // A transcript of nothing but whitespace comes back unchanged for both tasks, without using an
  // id, the lock or the worker.
  if (trim_unicode_space(transcript.text).empty()) return PolishedTranscript{transcript, "", PolishOutcome::Polished};
  // Taken before the lock, so ids can reach the worker out of order. That does no harm, as replies
  // are matched by equality and not by sequence.
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string line;
  // Encoding is finished before the lock is taken and before a byte is sent, so a failure here
  // leaves the worker's input untouched.
  try {
    line = embedded_request_line(id, transcript, task);
  } catch (const std::exception& e) {
    return std::unexpected(PipelineError::polish("embedded_sidecar_encode", e.what()));
  }

  // A holder that is abandoned lets go within a poll period; a waiter that is abandoned
  // stops waiting as soon.
  std::unique_lock guard(exchange_, std::defer_lock);
  // With a flag the lock is tried in 50 ms slices and the flag is read between them. Without one,
  // the wait lasts until the holder is done.
  if (abandoned) {
    while (!guard.try_lock_for(kAbandonPoll)) {
      if (cancel_requested(abandoned)) return std::unexpected(abandoned_error());
    }
  } else {
    guard.lock();
  }
  // Looked at before writing only: a line once started is written to its end.
  if (cancel_requested(abandoned)) return std::unexpected(abandoned_error());
  if (int e = write_to_child(stdin_.get(), line); e != 0) {
    return std::unexpected(PipelineError::polish("embedded_sidecar_write", os_error_text(e)));
  }
  if (int e = write_to_child(stdin_.get(), "\n"); e != 0) {
    return std::unexpected(PipelineError::polish("embedded_sidecar_write", os_error_text(e)));
  }
  while (true) {
    auto next = read_line(abandoned);
    if (!next) return std::unexpected(std::move(next.error()));
    // An empty optional means stdout has ended, so no reply can follow and the loop must not go on
    // reading.
    if (!*next) return child_gone();
    const std::string& text = **next;
    // A line that is not JSON is passed on to the daemon's stderr and skipped, so stray text on
    // the worker's stdout does not fail the request.
    auto parsed = json::parse(text);
    if (!parsed) {
      // Its diagnostics, shown as lines of ours: without their line end, their breaks escaped.
      std::string_view said = text;
      if (said.ends_with('\n')) said.remove_suffix(said.ends_with("\r\n") ? 2 : 1);
      err_line(fmt::format("embedded polish worker: {}", said));
      continue;
    }
    const json::Value* reply_id = parsed->is_object() ? parsed->find("id") : nullptr;
    const bool id_is_uint = reply_id != nullptr && reply_id->kind() == json::Value::Kind::UInt;
    // An abandoned request has already been written, so its reply may arrive later. If request 4
    // was given up and 5 is waiting, the reply with id 4 is logged and dropped, and reading goes
    // on until 5 comes.
    if (!id_is_uint || reply_id->as_uint() != id) {
      if (id_is_uint) {
        log::warn("daemon.polish", "dropped stale embedded polish worker response",
                  {{"request_id", id}, {"response_id", reply_id->as_uint()}});
      } else {
        log::warn("daemon.polish", "dropped stale embedded polish worker response", {{"request_id", id}});
      }
      continue;
    }
    // Full decoding waits until the id has matched, so a malformed reply to an older request
    // cannot fail this one.
    auto response = decode_response(*parsed);
    if (!response) {
      return std::unexpected(
          PipelineError::polish("embedded_sidecar", fmt::format("decode response: {}", response.error().text())));
    }
    if (!response->ok) {
      return std::unexpected(
          PipelineError::polish("embedded_sidecar", response->error.value_or("worker returned an unknown error")));
    }
    // The decoder lets ok through without a value, so this check has to stand before the
    // dereference below.
    if (!response->value) {
      return std::unexpected(PipelineError::polish("embedded_sidecar_decode", "ok response did not include value"));
    }
    return std::move(*response->value);
  }
}

// Starts the process and returns without reading anything from it. The timeout is passed as an
// argument after the two-minute floor is applied, whereas the GPU layer count goes through the
// environment.
Result<std::shared_ptr<EmbeddedPolisher>> spawn_embedded_worker_at(const fs::path& worker, const fs::path& model_path,
                                                                   std::string_view system_prompt,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::int32_t n_gpu_layers) {
  // Its standard error stays the daemon's.
  auto child = spawn_child({.program = worker,
                            .args = {"--model-path", model_path.string(), "--system-prompt", std::string(system_prompt),
                                     "--timeout-ms", std::to_string(embedded_worker_timeout_ms(timeout))},
                            .env = environment_with({fmt::format("{}={}", kEmbeddedGpuLayersEnv, n_gpu_layers)}),
                            .in = ChildStream::Pipe,
                            .out = ChildStream::Pipe});
  if (!child) {
    return std::unexpected(Error(os_error_text(child.error()))
                               .context(fmt::format("spawn embedded polish worker at {}", worker.string())));
  }
  return std::make_shared<EmbeddedPolisher>(std::move(*child));
}

Result<std::shared_ptr<EmbeddedPolisher>> spawn_embedded_worker(fs::path model_path, std::string_view system_prompt,
                                                                std::chrono::milliseconds timeout,
                                                                std::int32_t n_gpu_layers) {
  auto worker = locate_embedded_worker();
  if (!worker) return std::unexpected(std::move(worker.error()));
  return spawn_embedded_worker_at(*worker, model_path, system_prompt, timeout, n_gpu_layers);
}

// An empty worker path means that the binary is looked up beside the daemon when it is first
// needed.
LazyEmbeddedPolisher::LazyEmbeddedPolisher(std::optional<fs::path> worker, fs::path model_path,
                                           std::string system_prompt, std::chrono::milliseconds timeout,
                                           std::int32_t n_gpu_layers)
    : worker_(std::move(worker)),
      model_path_(std::move(model_path)),
      system_prompt_(std::move(system_prompt)),
      timeout_(timeout),
      n_gpu_layers_(n_gpu_layers) {}

Result<std::shared_ptr<LazyEmbeddedPolisher>> LazyEmbeddedPolisher::create(fs::path model_path,
                                                                           std::string system_prompt,
                                                                           std::chrono::milliseconds timeout,
                                                                           std::int32_t n_gpu_layers) {
  // The path found is only tested and then dropped: a missing worker fails creation here rather
  // than the first request. Since nullopt is stored, spawning looks the path up again.
  auto worker = locate_embedded_worker();
  if (!worker) return std::unexpected(std::move(worker.error()));
  return std::shared_ptr<LazyEmbeddedPolisher>(
      new LazyEmbeddedPolisher(std::nullopt, std::move(model_path), std::move(system_prompt), timeout, n_gpu_layers));
}

// The given path is not checked here; a wrong one shows as a spawn error on the first request.
std::shared_ptr<LazyEmbeddedPolisher> LazyEmbeddedPolisher::with_worker(fs::path worker, fs::path model_path,
                                                                        std::string system_prompt,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::int32_t n_gpu_layers) {
  return std::shared_ptr<LazyEmbeddedPolisher>(new LazyEmbeddedPolisher(
      std::move(worker), std::move(model_path), std::move(system_prompt), timeout, n_gpu_layers));
}

// The slot lock is held throughout the spawn, so two first requests arriving together start one
// worker and the second gets the same pointer. It is released on return, before the request
// itself, so later callers queue on the worker's own lock.
PipelineResult<std::shared_ptr<EmbeddedPolisher>> LazyEmbeddedPolisher::ensure_embedded_worker() {
  std::lock_guard guard(slot_mutex_);
  if (slot_) return slot_;
  err_write("embedded polish lazy spawn: loading worker on first polish/translate\n");
  auto started = worker_ ? spawn_embedded_worker_at(*worker_, model_path_, system_prompt_, timeout_, n_gpu_layers_)
                         : spawn_embedded_worker(model_path_, system_prompt_, timeout_, n_gpu_layers_);
  // The slot stays empty after a failure, so the next request tries to spawn again.
  if (!started) return std::unexpected(PipelineError::polish("embedded_sidecar_spawn", started.error().text()));
  slot_ = std::move(*started);
  return slot_;
}

PipelineResult<PolishedTranscript> LazyEmbeddedPolisher::polish(const Transcript& transcript,
                                                                const CancelFlag& abandoned) {
  auto worker = ensure_embedded_worker();
  if (!worker) return std::unexpected(std::move(worker.error()));
  return (*worker)->polish(transcript, abandoned);
}

PipelineResult<PolishedTranscript> LazyEmbeddedPolisher::translate(const Transcript& transcript,
                                                                   const CancelFlag& abandoned) {
  auto worker = ensure_embedded_worker();
  if (!worker) return std::unexpected(std::move(worker.error()));
  return (*worker)->translate(transcript, abandoned);
}

}  // namespace korin::polish
