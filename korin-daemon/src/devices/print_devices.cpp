/*
 * Builds the device listing line by line through a callback, so the same text can go to standard
 * output or elsewhere. A missing default device or an unreadable configuration becomes placeholder
 * text, while a failed enumeration ends the listing with an error.
 */
#include "devices/print_devices.hpp"

#include <fmt/format.h>

#include "korin/audio/devices.hpp"
#include "korin/core/stdout.hpp"

namespace korin::daemon {

Status write_device_listing(const std::function<void(std::string_view)>& line) {
  auto def = audio::default_input_device();
  line(fmt::format("default input: {}", def ? *def : "<none>"));
  line("");
  line("all input devices:");
  auto devices = audio::enumerate_devices();
  // The default device and the heading have already been written when this fails.
  if (!devices) return std::unexpected(devices.error());
  std::size_t index = 0;
  for (const auto& name : *devices) {
    if (!audio::supports_capture(name)) continue;
    auto config = audio::default_input_config(name);
    std::string text = config ? fmt::format("{} Hz, {} ch, {}", config->sample_rate, config->channels,
                                            audio::format_name(config->format))
                              : fmt::format("<no config: {}>", config.error().text());
    // The index advances only for printed devices, so skipped ones leave no gaps.
    line(fmt::format("  [{}] {} — {}", index++, name, text));
  }
  return {};
}

Status print_devices() {
  return write_device_listing([](std::string_view text) { out::line(text); });
}

}  // namespace korin::daemon
