// ALSA capture devices: listing, the default input device, and the configuration a capture
// opens a device with (the `devices` listing shows the same choice).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/error.hpp"

namespace korin::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

enum class DeviceErrorKind : std::uint8_t { DeviceNotAvailable, StreamTypeNotSupported, BackendSpecific };

struct DeviceError {
  DeviceErrorKind kind = DeviceErrorKind::BackendSpecific;
  std::string description;  // the library's text, for BackendSpecific

  // The user-facing sentence of each kind.
  std::string text() const;
  // Compact variant form for log fields: `DeviceNotAvailable`, `BackendSpecific { err: "…" }`.
  std::string debug() const;
};

template <typename T>
using DeviceResult = std::expected<T, DeviceError>;

// The system's default capture device: on ALSA always the PCM "default" (not opened).
std::optional<std::string> default_input_device();

// Names of the "pcm" device hints in alsa-lib's order, without unnamed hints, "null", and
// names that open in neither direction. Fails when the hint query fails.
Result<std::vector<std::string>> enumerate_devices();

// True when the device opens for capture and reports at least one capture configuration.
bool supports_capture(const std::string& name);

// The configuration a capture opens `name` with: F32, else I16, else U16 (any other format is
// reported as it is, so the capture can refuse it); 48000 Hz, else 44100, else the nearest
// allowed rate; 2 channels clamped to the allowed range.
DeviceResult<StreamConfig> default_input_config(const std::string& name);

// enumerate_devices() filtered by supports_capture().
Result<std::vector<std::string>> list_input_devices();

// The format choice over the set of formats a device accepts; exposed for tests.
std::optional<SampleFormat> choose_format(const std::vector<SampleFormat>& supported);
std::uint16_t choose_channels(unsigned min, unsigned max);

}  // namespace korin::audio
