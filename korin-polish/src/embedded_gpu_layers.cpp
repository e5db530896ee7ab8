#include "korin/polish/embedded_gpu_layers.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "korin/core/log.hpp"
#include "korin/core/text.hpp"

namespace korin::polish {

namespace {

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // "+-5" is not a number
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::int32_t embedded_gpu_layers_from_value(std::optional<std::string_view> raw) {
  if (!raw || !is_utf8(*raw)) return 0;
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
