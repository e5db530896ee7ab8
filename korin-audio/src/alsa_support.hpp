// alsa-lib plumbing shared by the device listing and the capture thread.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <optional>
#include <string>

#include "korin/audio/devices.hpp"

namespace korin::audio::detail {

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Routes alsa-lib's own messages to our log (debug level) instead of standard error.
void install_alsa_log_handler();

// Opens `name` in non-blocking mode; the error carries the library's text.
DeviceResult<Pcm> open_pcm(const std::string& name, snd_pcm_stream_t stream);

DeviceError backend_error(int err, std::string_view what);

std::optional<snd_pcm_format_t> alsa_format(SampleFormat format);

}  // namespace korin::audio::detail
