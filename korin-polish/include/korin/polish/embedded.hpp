// The embedded polish worker: where its model file and program are, the client that talks
// to a running worker over its standard input and output, and the polisher that starts it
// only when a dictation first needs it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/child.hpp"
#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/core/transcript.hpp"
#include "korin/core/unique_fd.hpp"
#include "korin/polish/polisher.hpp"

namespace korin::polish {

inline constexpr std::string_view kDefaultEmbeddedModelId = "qwen3-4b-q4-k-m";
inline constexpr std::string_view kEmbeddedWorkerName = "korin-embedded-polish";

// The override unchanged, else the known id's file in the per-user cache. The file's
// existence is the caller's to check.
Result<std::filesystem::path> resolve_embedded_model_path(std::string_view model_id,
                                                          const std::optional<std::filesystem::path>& override_path);

// The worker program beside the running executable (/proc/self/exe).
Result<std::filesystem::path> locate_embedded_worker();
// The same rule for a given executable path (tests).
Result<std::filesystem::path> locate_embedded_worker_beside(const std::filesystem::path& executable);

// The --timeout-ms value handed to the worker: never below two minutes.
std::int64_t embedded_worker_timeout_ms(std::chrono::milliseconds timeout);

enum class EmbeddedTask : std::uint8_t { Polish, Translate };

// One request line (without its line feed).
std::string embedded_request_line(std::uint64_t id, const Transcript& transcript, EmbeddedTask task);

// Talks to one running worker; requests are serialised, one exchange at a time. A request
// whose `abandoned` flag is set gives up the exchange within a poll period: a reply the
// worker still sends for it is read, and dropped, by the next request.
class EmbeddedPolisher final : public Polisher {
 public:
  // Takes the worker with its input and output as pipes.
  explicit EmbeddedPolisher(Child worker);
  ~EmbeddedPolisher() override;
  EmbeddedPolisher(const EmbeddedPolisher&) = delete;
  EmbeddedPolisher& operator=(const EmbeddedPolisher&) = delete;

  PipelineResult<PolishedTranscript> polish(const Transcript& transcript, const CancelFlag& abandoned) override;
  PipelineResult<PolishedTranscript> translate(const Transcript& transcript, const CancelFlag& abandoned) override;

  PipelineResult<PolishedTranscript> request(const Transcript& transcript, EmbeddedTask task,
                                             const CancelFlag& abandoned);
  pid_t pid() const { return pid_; }

 private:
  // Next line of the worker's output including its "\n"; none at end of file. Partial output
  // stays buffered when the request is abandoned while waiting.
  PipelineResult<std::optional<std::string>> read_line(const CancelFlag& abandoned);
  PipelineResult<PolishedTranscript> child_gone();

  const pid_t pid_;
  std::atomic<std::uint64_t> next_id_{1};
  std::timed_mutex exchange_;  // owns everything below
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::string buffer_;
  std::optional<int> exit_status_;  // wait status once reaped
};

// Starts the worker found beside this program at once; nothing is sent yet.
Result<std::shared_ptr<EmbeddedPolisher>> spawn_embedded_worker(std::filesystem::path model_path,
                                                                std::string_view system_prompt,
                                                                std::chrono::milliseconds timeout,
                                                                std::int32_t n_gpu_layers);
// The same with the worker program given.
Result<std::shared_ptr<EmbeddedPolisher>> spawn_embedded_worker_at(const std::filesystem::path& worker,
                                                                   const std::filesystem::path& model_path,
                                                                   std::string_view system_prompt,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::int32_t n_gpu_layers);

// Holds what starting the worker takes; nothing is started until the first call.
class LazyEmbeddedPolisher final : public Polisher {
 public:
  // Fails with locate_embedded_worker's error; starts no process.
  static Result<std::shared_ptr<LazyEmbeddedPolisher>> create(std::filesystem::path model_path,
                                                              std::string system_prompt,
                                                              std::chrono::milliseconds timeout,
                                                              std::int32_t n_gpu_layers);
  // With the worker program given instead of looked up at each start (tests).
  static std::shared_ptr<LazyEmbeddedPolisher> with_worker(std::filesystem::path worker,
                                                           std::filesystem::path model_path, std::string system_prompt,
                                                           std::chrono::milliseconds timeout,
                                                           std::int32_t n_gpu_layers);

  PipelineResult<PolishedTranscript> polish(const Transcript& transcript, const CancelFlag& abandoned) override;
  PipelineResult<PolishedTranscript> translate(const Transcript& transcript, const CancelFlag& abandoned) override;

  // The running worker's client, starting it when there is none yet.
  PipelineResult<std::shared_ptr<EmbeddedPolisher>> ensure_embedded_worker();

  const std::filesystem::path& model_path() const { return model_path_; }
  const std::string& system_prompt() const { return system_prompt_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::int32_t n_gpu_layers() const { return n_gpu_layers_; }

 private:
  LazyEmbeddedPolisher(std::optional<std::filesystem::path> worker, std::filesystem::path model_path,
                       std::string system_prompt, std::chrono::milliseconds timeout, std::int32_t n_gpu_layers);

  std::optional<std::filesystem::path> worker_;
  std::filesystem::path model_path_;
  std::string system_prompt_;
  std::chrono::milliseconds timeout_;
  std::int32_t n_gpu_layers_;
  std::mutex slot_mutex_;  // held for a whole start, so concurrent first calls start one worker
  std::shared_ptr<EmbeddedPolisher> slot_;
};

}  // namespace korin::polish
