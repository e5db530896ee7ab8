/*
 * Reads how many layers to put on the GPU from an environment variable. An unset, unreadable or
 * malformed value falls back to 0, which means CPU only.
 */
#include "korin/polish/embedded_gpu_layers.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "korin/core/log.hpp"
#include "korin/core/utf8.hpp"

namespace korin::polish {

namespace {

std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so the plus is removed by hand.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // "+-5" is not a number
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12abc" reads 12 and is still refused. Values beyond 32 bits
  // set ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::int32_t embedded_gpu_layers_from_value(std::optional<std::string_view> raw) {
  // These two cases give 0 without the warning below.
  if (!raw || !is_valid_utf8(*raw)) return 0;
  if (auto value = parse_i32(trim_unicode_space(*raw))) return *value;
  log::warn("polish::embedded", "invalid embedded GPU layer override; using CPU-only",
            {{"env", kEmbeddedGpuLayersEnv}, {"value", *raw}});
  return 0;
}

std::int32_t embedded_gpu_layers_from_env() {
  const char* raw = std::getenv(std::string(kEmbeddedGpuLayersEnv).c_str());
  if (raw == nullptr) return 0;
  return embedded_gpu_layers_from_value(std::string_view(raw));
}

}  // namespace korin::polish
