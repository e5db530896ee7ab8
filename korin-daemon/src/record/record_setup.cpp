/*
 * Starts the embedded polish worker and wraps it in the shared handle that dictation runs hold; a
 * failed start goes back to the caller with its error unchanged.
 */
#include "record/record_setup.hpp"

#include "korin/polish/embedded.hpp"

namespace korin::daemon {

Result<SharedPolisher> spawn_embedded_polisher(const std::filesystem::path& model_path, std::string_view system_prompt,
                                               std::chrono::milliseconds timeout, std::int32_t n_gpu_layers) {
  auto started = polish::spawn_embedded_worker(model_path, system_prompt, timeout, n_gpu_layers);
  if (!started) return std::unexpected(std::move(started.error()));
  return SharedPolisher(std::move(*started));
}

}  // namespace korin::daemon
