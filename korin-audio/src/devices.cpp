/*
 * Finds ALSA capture devices and picks a stream configuration for them, reporting failures as
 * DeviceError or a text result. Listing opens each hinted name to see whether it works, then keeps
 * those with a capture configuration; default_input_config opens one name and probes its formats,
 * channels and rates. Both go through open_pcm, which first installs the process-wide handlers
 * that send ALSA and JACK messages to the debug log.
 */
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "alsa_support.hpp"
#include "korin/core/log.hpp"

namespace korin::audio {

namespace detail {

namespace {

constexpr std::string_view kTarget = "korin_audio";

void alsa_log(const char* file, int line, const char* function, int err, const char* format, ...) {
  // Checked before formatting, so a message nobody will see costs no vsnprintf call.
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  std::array<char, 512> text{};
  va_list args;
  va_start(args, format);
  // vsnprintf cuts longer messages to 511 characters and still terminates them.
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  log::debug(kTarget, "alsa-lib message",
             {{"text", text.data()},
              {"err", err},
              {"at", fmt::format("{}:{} {}", file ? file : "?", line, function ? function : "?")}});
}

void jack_log(const char* text) {
  if (log::enabled(log::Level::Debug, kTarget)) log::debug(kTarget, "jack message", {{"text", text}});
}

// ALSA's JACK plugin loads libjack, which prints to standard error whenever no JACK server
// runs, i.e. on every listing. Loading it first lets us point its messages at the log too;
// the plugin's own load then finds this instance.
void quiet_jack() {
  // The handle is deliberately left open for the life of the process: closing it could unload the
  // library and lose the functions set below. A system without libjack simply returns here.
  void* lib = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return;
  using SetFn = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<SetFn>(dlsym(lib, name))) set(&jack_log);
  }
}

}  // namespace

void install_alsa_log_handler() {
  static std::once_flag once;
  // The ALSA handler is a global setting, so one installation serves the whole process; call_once
  // also makes concurrent first callers wait until it is in place.
  std::call_once(once, [] {
    snd_lib_error_set_handler(&alsa_log);
    quiet_jack();
  });
}

// Expects ALSA's negative errno values. An unplugged device gets its own kind with no description,
// since text() and debug() print a description only for BackendSpecific.
DeviceError backend_error(int err, std::string_view what) {
  if (err == -ENODEV) return {DeviceErrorKind::DeviceNotAvailable, {}};
  return {DeviceErrorKind::BackendSpecific, fmt::format("{}: {}", what, snd_strerror(err))};
}

DeviceResult<Pcm> open_pcm(const std::string& name, snd_pcm_stream_t stream) {
  install_alsa_log_handler();
  snd_pcm_t* raw = nullptr;
  // Non-blocking mode makes a busy device fail at once instead of holding the caller until it is
  // released. The mode stays set on the returned handle.
  int err = snd_pcm_open(&raw, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (err < 0) return std::unexpected(backend_error(err, fmt::format("cannot open '{}'", name)));
  return Pcm(raw);
}

std::optional<snd_pcm_format_t> alsa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return SND_PCM_FORMAT_S8;
    case SampleFormat::I16:
      return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::I32:
      return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::U8:
      return SND_PCM_FORMAT_U8;
    case SampleFormat::U16:
      return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::U32:
      return SND_PCM_FORMAT_U32_LE;
    case SampleFormat::F32:
      return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::F64:
      return SND_PCM_FORMAT_FLOAT64_LE;
    case SampleFormat::I64:
    case SampleFormat::U64:
      return std::nullopt;  // ALSA has no 64-bit integer samples
  }
  return std::nullopt;
}

}  // namespace detail

using namespace detail;

std::string_view format_name(SampleFormat format) {
  // Indexed by the enumerator's value, so the order here must follow SampleFormat.
  // default_input_config relies on the same ten values when it casts 0 to 9.
  static constexpr std::array<std::string_view, 10> names = {"I8",  "I16", "I32", "I64", "U8",
                                                             "U16", "U32", "U64", "F32", "F64"};
  return names[static_cast<std::size_t>(format)];
}

std::string DeviceError::text() const {
  switch (kind) {
    case DeviceErrorKind::DeviceNotAvailable:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case DeviceErrorKind::StreamTypeNotSupported:
      return "The requested stream type is not supported by the device.";
    case DeviceErrorKind::BackendSpecific:
      break;
  }
  return fmt::format("A backend-specific error has occurred: {}", description);
}

std::string DeviceError::debug() const {
  switch (kind) {
    case DeviceErrorKind::DeviceNotAvailable:
      return "DeviceNotAvailable";
    case DeviceErrorKind::StreamTypeNotSupported:
      return "StreamTypeNotSupported";
    case DeviceErrorKind::BackendSpecific:
      break;
  }
  // Doubled braces are fmt's escape for single ones, giving BackendSpecific { err: "..." }.
  return fmt::format("BackendSpecific {{ err: \"{}\" }}", description);
}

std::optional<SampleFormat> choose_format(const std::vector<SampleFormat>& supported) {
  // Preferred formats first; the rest in a fixed order so a refusal names a real format.
  static constexpr std::array order = {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16, SampleFormat::I8,
                                       SampleFormat::U8,  SampleFormat::I32, SampleFormat::U32, SampleFormat::F64,
                                       SampleFormat::I64, SampleFormat::U64};
  for (auto f : order) {
    if (std::find(supported.begin(), supported.end(), f) != supported.end()) return f;
  }
  return std::nullopt;
}

std::uint16_t choose_channels(unsigned min, unsigned max) {
  // Stereo if the range allows it, else the nearest bound: 1 to 1 gives 1, 4 to 8 gives 4. The
  // inner max keeps the upper bound from falling below the lower one, which std::clamp requires.
  // The cap on the next line prevents wrap-around when narrowing to 16 bits.
  unsigned c = std::clamp(2u, min, std::max(min, max));
  return static_cast<std::uint16_t>(std::min(c, 65535u));
}

std::optional<std::string> default_input_device() { return std::string("default"); }

Result<std::vector<std::string>> enumerate_devices() {
  install_alsa_log_handler();
  void** hints = nullptr;
  // Card -1 asks for the hints of all cards; the list ends with a null pointer.
  int err = snd_device_name_hint(-1, "pcm", &hints);
  if (err < 0) return fail(fmt::format("A backend-specific error has occurred: {}", snd_strerror(err)));
  std::vector<std::string> names;
  for (void** h = hints; *h != nullptr; ++h) {
    char* raw = snd_device_name_get_hint(*h, "NAME");
    if (raw == nullptr) continue;
    std::string name(raw);
    // ALSA allocates the hint string with malloc and leaves it to the caller, so it is copied and
    // freed before any branch can skip ahead.
    std::free(raw);
    if (name == "null") continue;
    // One working direction is enough, and capture is tried only when playback fails.
    // Playback-only names therefore remain here and are removed later by list_input_devices.
    bool opens =
        open_pcm(name, SND_PCM_STREAM_PLAYBACK).has_value() || open_pcm(name, SND_PCM_STREAM_CAPTURE).has_value();
    if (opens) names.push_back(std::move(name));
  }
  snd_device_name_free_hint(hints);
  return names;
}

bool supports_capture(const std::string& name) {
  auto pcm = open_pcm(name, SND_PCM_STREAM_CAPTURE);
  if (!pcm) return false;
  snd_pcm_hw_params_t* params = nullptr;
  // The parameter block lives on this function's stack, so it needs no free and must not outlive
  // the call.
  snd_pcm_hw_params_alloca(&params);
  return snd_pcm_hw_params_any(pcm->get(), params) >= 0;
}

DeviceResult<StreamConfig> default_input_config(const std::string& name) {
  auto pcm = open_pcm(name, SND_PCM_STREAM_CAPTURE);
  if (!pcm) return std::unexpected(pcm.error());
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  if (int err = snd_pcm_hw_params_any(p, params); err < 0)
    return std::unexpected(backend_error(err, "no capture configuration"));

  std::vector<SampleFormat> formats;
  for (int i = 0; i < 10; ++i) {
    auto f = static_cast<SampleFormat>(i);
    auto af = alsa_format(f);
    // Testing leaves params unchanged, so each format is checked against the full configuration
    // space and not against what an earlier pass accepted.
    if (af && snd_pcm_hw_params_test_format(p, params, *af) == 0) formats.push_back(f);
  }
  auto format = choose_format(formats);
  if (!format) return std::unexpected(DeviceError{DeviceErrorKind::StreamTypeNotSupported, {}});

  unsigned ch_min = 0, ch_max = 0;
  if (snd_pcm_hw_params_get_channels_min(params, &ch_min) < 0 ||
      snd_pcm_hw_params_get_channels_max(params, &ch_max) < 0)
    return std::unexpected(DeviceError{DeviceErrorKind::BackendSpecific, "cannot read the channel range"});

  unsigned rate = 0;
  // Direction 0 asks for exactly this rate. 48000 wins over 44100 when both are possible.
  if (snd_pcm_hw_params_test_rate(p, params, 48000, 0) == 0) {
    rate = 48000;
  } else if (snd_pcm_hw_params_test_rate(p, params, 44100, 0) == 0) {
    rate = 44100;
  } else {
    rate = 48000;
    int dir = 0;
    // The rate is passed in as the wish and overwritten with what the device can do: one limited
    // to 16000 Hz turns 48000 into 16000.
    if (int err = snd_pcm_hw_params_set_rate_near(p, params, &rate, &dir); err < 0)
      return std::unexpected(backend_error(err, "no usable sample rate"));
  }
  return StreamConfig{rate, choose_channels(ch_min, ch_max), *format};
}

Result<std::vector<std::string>> list_input_devices() {
  auto all = enumerate_devices();
  if (!all) return all;
  // Each name is opened again here, this time for capture only, and dropped if that fails or
  // offers no configuration.
  std::erase_if(*all, [](const std::string& n) { return !supports_capture(n); });
  return all;
}

}  // namespace korin::audio
