#include "korin/polish/embedded.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "korin/core/dirs.hpp"

namespace korin::polish {

namespace fs = std::filesystem;

Result<fs::path> resolve_embedded_model_path(std::string_view model_id, const std::optional<fs::path>& override_path) {
  if (override_path) return *override_path;
  if (model_id != kDefaultEmbeddedModelId) return fail(fmt::format("unknown embedded polish model id: {}", model_id));
  auto cache = cache_dir();
  if (!cache) return fail("no cache directory available");
  return *cache / "korin" / "models" / "polish" / "Qwen3-4B-Q4_K_M.gguf";
}

Result<fs::path> locate_embedded_worker_beside(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  if (dir.empty()) return fail("current daemon executable has no parent directory");
  fs::path worker = dir / kEmbeddedWorkerName;
  struct stat info {};
  if (::stat(worker.c_str(), &info) != 0) return fail(fmt::format("embedded polish worker not found beside daemon at {}", worker.string()));
  return worker;
}

Result<fs::path> locate_embedded_worker() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(os_error_text(ec.value())).context("locate current daemon executable"));
  return locate_embedded_worker_beside(self);
}

LazyEmbeddedPolisher::LazyEmbeddedPolisher(fs::path model_path, std::string system_prompt,
                                           std::chrono::milliseconds timeout, std::int32_t n_gpu_layers)
    : model_path_(std::move(model_path)),
      system_prompt_(std::move(system_prompt)),
      timeout_(timeout),
      n_gpu_layers_(n_gpu_layers) {}

Result<std::shared_ptr<LazyEmbeddedPolisher>> LazyEmbeddedPolisher::create(fs::path model_path,
                                                                           std::string system_prompt,
                                                                           std::chrono::milliseconds timeout,
                                                                           std::int32_t n_gpu_layers) {
  auto worker = locate_embedded_worker();
  if (!worker) return std::unexpected(std::move(worker.error()));
  return std::shared_ptr<LazyEmbeddedPolisher>(
      new LazyEmbeddedPolisher(std::move(model_path), std::move(system_prompt), timeout, n_gpu_layers));
}

PipelineResult<PolishedTranscript> LazyEmbeddedPolisher::ensure_started() {
  std::lock_guard guard(slot_);
  // The worker's line protocol is not part of this build yet: every call fails the way a
  // failed start does, so the run falls back to the raw transcript.
  return std::unexpected(
      PipelineError::polish("embedded_sidecar_spawn", "embedded polish worker client is not available in this build"));
}

PipelineResult<PolishedTranscript> LazyEmbeddedPolisher::polish(const Transcript&) { return ensure_started(); }

PipelineResult<PolishedTranscript> LazyEmbeddedPolisher::translate(const Transcript&) { return ensure_started(); }

}  // namespace korin::polish
