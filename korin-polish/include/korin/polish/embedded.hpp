// The embedded polish worker: where its model file and program are, and the polisher that
// starts it only when a dictation first needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/core/records.hpp"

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

// Holds what starting the worker takes; nothing is started until the first call.
class LazyEmbeddedPolisher {
 public:
  // Fails with locate_embedded_worker's error; starts no process.
  static Result<std::shared_ptr<LazyEmbeddedPolisher>> create(std::filesystem::path model_path,
                                                              std::string system_prompt,
                                                              std::chrono::milliseconds timeout,
                                                              std::int32_t n_gpu_layers);

  PipelineResult<PolishedTranscript> polish(const Transcript& transcript);
  PipelineResult<PolishedTranscript> translate(const Transcript& transcript);

  const std::filesystem::path& model_path() const { return model_path_; }
  const std::string& system_prompt() const { return system_prompt_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::int32_t n_gpu_layers() const { return n_gpu_layers_; }

 private:
  LazyEmbeddedPolisher(std::filesystem::path model_path, std::string system_prompt, std::chrono::milliseconds timeout,
                       std::int32_t n_gpu_layers);
  PipelineResult<PolishedTranscript> ensure_started();

  std::filesystem::path model_path_;
  std::string system_prompt_;
  std::chrono::milliseconds timeout_;
  std::int32_t n_gpu_layers_;
  std::mutex slot_;  // one start attempt at a time
};

}  // namespace korin::polish
