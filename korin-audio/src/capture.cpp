#include "korin/audio/capture.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "alsa_support.hpp"
#include "korin/audio/convert.hpp"
#include "korin/audio/devices.hpp"
#include "korin/core/error.hpp"
#include "korin/core/log.hpp"
#include "korin/core/thread.hpp"

namespace korin::audio {

namespace detail {

// The one-slot command channel of a capture thread. The eventfd wakes the thread's poll so a
// stop is served at once, whatever the device is doing.
struct CommandSlot {
  std::mutex mutex;
  std::optional<std::promise<std::vector<float>>> stop;
  bool keep_recording = false;  // the stop leaves the recording in the shared buffer
  bool receiver_gone = false;
  int wake_fd = -1;

  CommandSlot() : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CommandSlot() {
    if (wake_fd >= 0) close(wake_fd);
  }
  CommandSlot(const CommandSlot&) = delete;
  CommandSlot& operator=(const CommandSlot&) = delete;

  // A stop was asked for, or the caller gave up waiting for the start.
  bool stop_requested() {
    std::lock_guard guard(mutex);
    return stop.has_value();
  }

  bool keeps_recording() {
    std::lock_guard guard(mutex);
    return keep_recording;
  }

  bool send_stop(std::promise<std::vector<float>> reply, bool keep = false) {
    std::lock_guard guard(mutex);
    if (receiver_gone || stop) return false;
    stop = std::move(reply);
    keep_recording = keep;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    return true;
  }
};

}  // namespace detail

namespace {

using detail::CommandSlot;
using detail::Pcm;
using ReadyMessage = std::expected<std::pair<std::uint32_t, std::uint16_t>, PipelineError>;

constexpr std::string_view kTarget = "korin_audio";

// Marks the command channel closed when the capture thread ends, however it ends.
struct ReceiverGuard {
  std::shared_ptr<CommandSlot> slot;
  ~ReceiverGuard() {
    std::lock_guard guard(slot->mutex);
    slot->receiver_gone = true;
  }
};

// Stream errors come in bursts (an overrun repeats while the reader lags): one line per kind
// until that kind has been quiet for a second.
class StreamErrorLog {
 public:
  void report(const std::string& err) {
    auto now = std::chrono::steady_clock::now();
    bool repeat = err == last_ && now - last_at_ < std::chrono::seconds(1);
    last_ = err;
    last_at_ = now;
    if (!repeat) log::error(kTarget, "audio stream error", {{"err", err}});
  }

 private:
  std::string last_;
  std::chrono::steady_clock::time_point last_at_;
};

PipelineResult<std::string> choose_device(const CaptureConfig& config) {
  if (config.device) {
    auto devices = list_input_devices();
    if (!devices) return std::unexpected(PipelineError::audio("enumerate_input_devices", devices.error().text()));
    for (const auto& name : *devices) {
      if (name == *config.device) return name;
    }
    return std::unexpected(PipelineError::audio(
        "device_not_found",
        fmt::format("input device '{}' not found — run `korin-daemon devices` to list available names",
                    *config.device)));
  }
  if (auto devices = list_input_devices()) {
    for (std::string_view candidate : {"pipewire", "pulse"}) {
      for (const auto& name : *devices) {
        if (name == candidate) {
          log::info(kTarget, "audio: auto-picked named device on Linux (override with --input-device)",
                    {{"device", name}});
          return name;
        }
      }
    }
  }
  if (auto def = default_input_device()) return *def;
  return std::unexpected(PipelineError::audio("default_input_device", "no default input device"));
}

std::string_view build_stage(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return "build_input_stream_i16";
    case SampleFormat::U16:
      return "build_input_stream_u16";
    default:
      return "build_input_stream_f32";
  }
}

// Opens the device for capture with exactly this rate, channel count and format, with a
// buffer of a few hundred milliseconds in 20 ms periods (plugin devices default to absurd sizes).
// `block` is set to the most frames one read takes: the buffer, at most a second of audio.
DeviceResult<Pcm> build_input_stream(const std::string& name, const StreamConfig& cfg, snd_pcm_uframes_t& block) {
  auto pcm = detail::open_pcm(name, SND_PCM_STREAM_CAPTURE);
  if (!pcm) return pcm;
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  auto check = [](int err, std::string_view what) -> std::optional<DeviceError> {
    if (err < 0) return detail::backend_error(err, what);
    return std::nullopt;
  };
  if (auto e = check(snd_pcm_hw_params_any(p, hw), "no capture configuration")) return std::unexpected(*e);
  if (auto e = check(snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED), "interleaved access"))
    return std::unexpected(*e);
  if (auto e = check(snd_pcm_hw_params_set_format(p, hw, *detail::alsa_format(cfg.format)), "sample format"))
    return std::unexpected(*e);
  if (auto e = check(snd_pcm_hw_params_set_channels(p, hw, cfg.channels), "channel count")) return std::unexpected(*e);
  if (auto e = check(snd_pcm_hw_params_set_rate(p, hw, cfg.sample_rate, 0), "sample rate")) return std::unexpected(*e);
  unsigned period_us = 20000, buffer_us = 240000;
  int dir = 0;
  snd_pcm_hw_params_set_period_time_near(p, hw, &period_us, &dir);  // a device may refuse; it keeps its own
  dir = 0;
  snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_us, &dir);
  if (auto e = check(snd_pcm_hw_params(p, hw), "apply configuration")) return std::unexpected(*e);
  snd_pcm_uframes_t period = 0, buffer = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  if (period == 0) period = cfg.sample_rate / 50 + 1;
  block = std::max(period, std::min<snd_pcm_uframes_t>(buffer, cfg.sample_rate));
  if (auto e = check(snd_pcm_prepare(p), "prepare")) return std::unexpected(*e);
  return pcm;
}

// Reads the running stream until a command arrives. Each wake-up reads all the device holds,
// not one period: the sound server's ALSA plugin keeps a block it has handed over only in part
// locked until the next read, and should the server die meanwhile, the client library's own
// thread waits for that block for good while holding the lock every later call needs. At most
// `block_frames` per wake-up, so the command descriptor is looked at even when a device
// delivers faster than real time.
void run_stream(snd_pcm_t* pcm, const StreamConfig& cfg, snd_pcm_uframes_t block_frames, SampleStore& store,
                int wake_fd) {
  const std::size_t block_samples = static_cast<std::size_t>(block_frames) * cfg.channels;
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;
  void* block = nullptr;
  switch (cfg.format) {
    case SampleFormat::I16:
      i16.resize(block_samples);
      block = i16.data();
      break;
    case SampleFormat::U16:
      u16.resize(block_samples);
      block = u16.data();
      break;
    default:
      f32.resize(block_samples);
      block = f32.data();
      break;
  }
  auto deliver = [&](std::size_t frames) {
    const std::size_t n = frames * cfg.channels;
    switch (cfg.format) {
      case SampleFormat::I16:
        append_i16(store, {i16.data(), n});
        break;
      case SampleFormat::U16:
        append_u16(store, {u16.data(), n});
        break;
      default:
        append_f32(store, {f32.data(), n});
        break;
    }
  };

  const int npcm = std::max(0, snd_pcm_poll_descriptors_count(pcm));
  std::vector<pollfd> fds(1 + static_cast<std::size_t>(npcm));
  fds[0] = {wake_fd, POLLIN, 0};
  if (npcm > 0) snd_pcm_poll_descriptors(pcm, &fds[1], static_cast<unsigned>(npcm));
  StreamErrorLog errors;
  bool live = true;

  auto recover = [&](int err) {
    if (err == -ENODEV) {
      errors.report(DeviceError{DeviceErrorKind::DeviceNotAvailable, {}}.debug());
      live = false;  // the device is gone: wait for the stop command only
      return;
    }
    errors.report(detail::backend_error(err, err == -EPIPE ? "overrun" : "read").debug());
    if (snd_pcm_recover(pcm, err, 1) < 0 || snd_pcm_start(pcm) < 0) {
      if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) live = false;
    }
  };

  while (true) {
    const nfds_t count = live ? fds.size() : 1;
    for (auto& f : fds) f.revents = 0;
    if (poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      live = false;
      continue;
    }
    if (fds[0].revents & POLLIN) return;
    if (!live) continue;
    unsigned short revents = 0;
    if (npcm > 0) snd_pcm_poll_descriptors_revents(pcm, &fds[1], static_cast<unsigned>(npcm), &revents);
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      auto state = snd_pcm_state(pcm);
      if (state == SND_PCM_STATE_DISCONNECTED) {
        recover(-ENODEV);
        continue;
      }
      if (state == SND_PCM_STATE_XRUN)
        recover(-EPIPE);
      else if (state == SND_PCM_STATE_SUSPENDED)
        recover(-ESTRPIPE);
    }
    if (!(revents & POLLIN) && npcm > 0) continue;
    const snd_pcm_sframes_t ready = snd_pcm_avail_update(pcm);
    if (ready < 0) {
      recover(static_cast<int>(ready));
      continue;
    }
    if (ready == 0) continue;
    snd_pcm_sframes_t got = snd_pcm_readi(pcm, block, std::min(static_cast<snd_pcm_uframes_t>(ready), block_frames));
    if (got > 0) {
      deliver(static_cast<std::size_t>(got));
    } else if (got < 0 && got != -EAGAIN) {
      recover(static_cast<int>(got));
    }
  }
}

void capture_thread_main(std::promise<ReadyMessage> ready, std::shared_ptr<CommandSlot> slot, CaptureConfig config,
                         SharedSamples buffer) {
  ReceiverGuard receiver{slot};
  auto fail_start = [&](PipelineError e) { ready.set_value(std::unexpected(std::move(e))); };

  auto device = choose_device(config);
  if (!device) return fail_start(device.error());
  log::info(kTarget, "audio: capture device", {{"device", *device}});

  auto cfg = default_input_config(*device);
  if (!cfg) return fail_start(PipelineError::audio("default_input_config", cfg.error().text()));
  if (cfg->sample_rate < MIN_CAPTURE_RATE || cfg->sample_rate > MAX_CAPTURE_RATE) {
    return fail_start(PipelineError::audio(
        "default_input_config",
        fmt::format("sample rate {} Hz is outside {}–{} Hz", cfg->sample_rate, MIN_CAPTURE_RATE, MAX_CAPTURE_RATE)));
  }

  // A start nobody waits for any more reserves nothing and opens no stream.
  if (slot->stop_requested()) return;
  const std::uint64_t limit = sample_limit(cfg->sample_rate, cfg->channels, config.max_duration);
  {
    std::lock_guard guard(buffer->mutex);
    if (auto reserved = reserve_samples(buffer->samples, limit, "the recording"); !reserved)
      return fail_start(PipelineError::audio("reserve_buffer", reserved.error().text()));
  }

  if (cfg->format != SampleFormat::I16 && cfg->format != SampleFormat::U16 && cfg->format != SampleFormat::F32)
    return fail_start(PipelineError::audio("unsupported_format", std::string(format_name(cfg->format))));

  snd_pcm_uframes_t block_frames = 0;
  auto pcm = build_input_stream(*device, *cfg, block_frames);
  if (!pcm) return fail_start(PipelineError::audio(build_stage(cfg->format), pcm.error().text()));
  snd_pcm_start(pcm->get());
  log::info(kTarget, "capture started",
            {{"native_sample_rate", cfg->sample_rate},
             {"native_channels", cfg->channels},
             {"format", format_name(cfg->format)}});
  ready.set_value(std::pair{cfg->sample_rate, cfg->channels});

  run_stream(pcm->get(), *cfg, block_frames, *buffer, slot->wake_fd);
  snd_pcm_drop(pcm->get());
  pcm.value().reset();

  std::vector<float> recording;
  if (!slot->keeps_recording()) {
    std::lock_guard guard(buffer->mutex);
    recording.swap(buffer->samples);  // leaves an empty list without storage behind
  }
  std::lock_guard guard(slot->mutex);
  if (slot->stop) slot->stop->set_value(std::move(recording));
}

void report_capture_panic(std::string_view, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error(kTarget, "capture thread panicked", {{"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "capture thread panicked");
  }
}

}  // namespace

std::string_view debug_name(CaptureStopReason reason) {
  switch (reason) {
    case CaptureStopReason::Released:
      return "Released";
    case CaptureStopReason::Cap:
      return "Cap";
    case CaptureStopReason::Cancelled:
      return "Cancelled";
  }
  return "Released";
}

std::chrono::nanoseconds duration_from_secs(std::uint64_t secs) {
  constexpr auto max_secs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  if (secs > max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::uint64_t sample_limit(std::uint32_t sample_rate, std::uint16_t channels, std::chrono::nanoseconds max_duration) {
  const auto ns = max_duration.count();
  const double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  const double frames = static_cast<double>(sample_rate) * secs;
  std::uint64_t f = 0;
  if (!(frames > 0.0))
    f = 0;  // negative or NaN
  else if (frames >= 18446744073709551616.0)
    f = UINT64_MAX;
  else
    f = static_cast<std::uint64_t>(frames);
  std::uint64_t limit = 0;
  if (__builtin_mul_overflow(f, static_cast<std::uint64_t>(channels), &limit)) return UINT64_MAX;
  return limit;
}

namespace {

// How much of a block of `size` samples still fits; the caller holds the lock.
std::size_t room_for(const SampleStore& store, std::size_t size) {
  const auto& s = store.samples;
  return store.closed ? 0 : std::min(size, s.capacity() - s.size());
}

}  // namespace

void append_f32(SampleStore& store, std::span<const float> block) {
  std::lock_guard guard(store.mutex);
  const std::size_t n = room_for(store, block.size());
  store.samples.insert(store.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
}

void append_i16(SampleStore& store, std::span<const std::int16_t> block) {
  std::lock_guard guard(store.mutex);
  const std::size_t n = room_for(store, block.size());
  for (std::size_t i = 0; i < n; ++i) store.samples.push_back(static_cast<float>(block[i]) / 32767.0f);
}

void append_u16(SampleStore& store, std::span<const std::uint16_t> block) {
  std::lock_guard guard(store.mutex);
  const std::size_t n = room_for(store, block.size());
  for (std::size_t i = 0; i < n; ++i) store.samples.push_back((static_cast<float>(block[i]) + (-32768.0f)) * 0x1p-15f);
}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    drop_capture_handle(*this);
    commands = std::move(other.commands);
    config = std::move(other.config);
    started_at = other.started_at;
    buffer = std::move(other.buffer);
    sample_rate = other.sample_rate;
    channels = other.channels;
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { drop_capture_handle(*this); }

void drop_capture_handle(CaptureHandle& handle) {
  auto slot = std::move(handle.commands);
  if (!slot) return;
  slot->send_stop(std::promise<std::vector<float>>{});  // nobody waits for the reply
}

PipelineResult<CaptureHandle> start_capture(CaptureConfig config) {
  auto slot = std::make_shared<CommandSlot>();
  if (slot->wake_fd < 0) return std::unexpected(PipelineError::audio("spawn_capture_thread", os_error_text(errno)));
  auto buffer = make_shared_samples();
  std::promise<ReadyMessage> ready;
  auto ready_reply = ready.get_future();
  try {
    // Detached: dropping the handle only asks the thread to stop and does not wait for the
    // device to close, so the thread outlives its handle.
    spawn_thread(
        "korin-audio-capture",
        [ready = std::move(ready), slot, config, buffer]() mutable {
          capture_thread_main(std::move(ready), std::move(slot), std::move(config), std::move(buffer));
        },
        report_capture_panic)
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(PipelineError::audio("spawn_capture_thread", os_error_text(e.code().value())));
  }
  if (ready_reply.wait_for(CAPTURE_ANSWER_BOUND) != std::future_status::ready) {
    slot->send_stop(std::promise<std::vector<float>>{});  // stop as soon as it gets that far
    return std::unexpected(PipelineError::audio(
        "capture_thread_handshake",
        fmt::format("capture thread did not report ready within {} s", CAPTURE_ANSWER_BOUND.count())));
  }
  ReadyMessage message;
  try {
    message = ready_reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(PipelineError::audio("capture_thread_handshake", "capture thread exited before ready"));
  }
  if (!message) return std::unexpected(std::move(message.error()));
  CaptureHandle handle;
  handle.started_at = std::chrono::steady_clock::now();
  handle.commands = std::move(slot);
  handle.config = std::move(config);
  handle.buffer = std::move(buffer);
  handle.sample_rate = message->first;
  handle.channels = message->second;
  return handle;
}

namespace {

// Sends the stop and waits for the capture thread's answer: the recording it took out of the
// shared buffer, or an empty list when it was told to leave it there.
PipelineResult<std::vector<float>> send_stop_and_wait(CaptureHandle& handle, bool keep_recording) {
  auto slot = std::move(handle.commands);
  if (!slot) return std::unexpected(PipelineError::audio("capture_stop", "capture already stopped"));
  std::promise<std::vector<float>> reply;
  auto recording = reply.get_future();
  if (!slot->send_stop(std::move(reply), keep_recording))
    return std::unexpected(PipelineError::audio("capture_stop", "capture thread channel closed"));
  if (recording.wait_for(CAPTURE_ANSWER_BOUND) != std::future_status::ready) {
    return std::unexpected(PipelineError::audio(
        "capture_stop",
        fmt::format("capture thread did not answer the stop within {} s", CAPTURE_ANSWER_BOUND.count())));
  }
  try {
    return recording.get();
  } catch (const std::future_error&) {
    return std::unexpected(PipelineError::audio("capture_stop", "capture thread exited before reply"));
  }
}

}  // namespace

PipelineResult<CapturedAudio> stop_capture(CaptureHandle& handle) {
  auto answer = send_stop_and_wait(handle, false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<float> raw = std::move(*answer);
  CapturedAudio out;
  out.samples = to_mono_16k(raw, handle.sample_rate, handle.channels);
  out.raw = std::move(raw);
  auto elapsed = std::chrono::steady_clock::now() - handle.started_at;
  if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
  out.reason = elapsed >= handle.config.max_duration ? CaptureStopReason::Cap : CaptureStopReason::Released;
  return out;
}

PipelineResult<void> close_capture_device(CaptureHandle& handle) {
  auto answer = send_stop_and_wait(handle, true);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

void stop_taking_audio(CaptureHandle& handle) {
  if (!handle.buffer) return;
  std::lock_guard guard(handle.buffer->mutex);
  handle.buffer->closed = true;
}

std::vector<float> take_recording(CaptureHandle& handle) {
  std::vector<float> recording;
  if (!handle.buffer) return recording;
  std::lock_guard guard(handle.buffer->mutex);
  recording.swap(handle.buffer->samples);
  return recording;
}

}  // namespace korin::audio
