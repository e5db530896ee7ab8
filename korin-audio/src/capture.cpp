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

// The frames of one period, and the most frames one read takes.
struct StreamSizes {
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t block = 0;
};

// Opens the device for capture with exactly this rate, channel count and format, with a
// buffer of a few hundred milliseconds in 20 ms periods (plugin devices default to absurd sizes).
// A read takes at most the buffer, and at most a second of audio.
DeviceResult<Pcm> build_input_stream(const std::string& name, const StreamConfig& cfg, StreamSizes& sizes) {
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
  sizes = {period, std::max(period, std::min<snd_pcm_uframes_t>(buffer, cfg.sample_rate))};
  if (auto e = check(snd_pcm_prepare(p), "prepare")) return std::unexpected(*e);
  return pcm;
}

using Clock = std::chrono::steady_clock;

// Notices a stream that has stopped delivering. Armed by a delivery only: a device may take a
// while to deliver at all, a restarted one as long as a new one.
class StallWatch {
 public:
  explicit StallWatch(Clock::duration bound) : bound_(bound) {}

  void delivered(Clock::time_point at) { last_ = at; }
  void restarted() { last_.reset(); }
  bool stalled(Clock::time_point now) const { return last_ && now - *last_ >= bound_; }
  // For poll: the milliseconds until the gap counts, rounded up; -1 while unarmed.
  int timeout_ms(Clock::time_point now) const {
    if (!last_) return -1;
    const auto left = *last_ + bound_ - now;
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  Clock::duration bound() const { return bound_; }

 private:
  Clock::duration bound_;
  std::optional<Clock::time_point> last_;
};

Clock::duration stall_bound(const StreamConfig& cfg, snd_pcm_uframes_t period) {
  const auto ten_periods = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(10.0 * static_cast<double>(period) / cfg.sample_rate));
  return std::max<Clock::duration>(ten_periods, STREAM_STALL_FLOOR);
}

// Reads the running stream into the store until a command arrives. Each wake-up reads all the
// device holds, not one period: the sound server's ALSA plugin keeps a block it has handed
// over only in part locked until the next read, and should the server die meanwhile, the client
// library's own thread waits for that block for good while holding the lock every later call
// needs. At most one block per wake-up, so the command descriptor is looked at even when a
// device delivers faster than real time. A stream that fails for good, or goes quiet for longer
// than the stall bound, is lost: reported once, and nothing more is read from it.
class StreamReader {
 public:
  StreamReader(snd_pcm_t* pcm, const StreamConfig& cfg, StreamSizes sizes, SampleStore& store,
               const std::function<void(const StreamLoss&)>& on_lost)
      : pcm_(pcm),
        cfg_(cfg),
        block_frames_(sizes.block),
        store_(store),
        on_lost_(on_lost),
        watch_(stall_bound(cfg, sizes.period)) {
    const std::size_t block_samples = static_cast<std::size_t>(block_frames_) * cfg.channels;
    switch (cfg.format) {
      case SampleFormat::I16:
        i16_.resize(block_samples);
        block_ = i16_.data();
        break;
      case SampleFormat::U16:
        u16_.resize(block_samples);
        block_ = u16_.data();
        break;
      default:
        f32_.resize(block_samples);
        block_ = f32_.data();
        break;
    }
  }

  void run(int wake_fd) {
    const int npcm = std::max(0, snd_pcm_poll_descriptors_count(pcm_));
    std::vector<pollfd> fds(1 + static_cast<std::size_t>(npcm));
    fds[0] = {wake_fd, POLLIN, 0};
    if (npcm > 0) snd_pcm_poll_descriptors(pcm_, &fds[1], static_cast<unsigned>(npcm));
    const std::span<pollfd> device(fds.begin() + 1, fds.end());

    while (true) {
      for (auto& f : fds) f.revents = 0;
      const int timeout = live_ ? watch_.timeout_ms(Clock::now()) : -1;
      if (poll(fds.data(), live_ ? fds.size() : 1, timeout) < 0) {
        if (errno == EINTR) continue;
        lose(detail::backend_error(-errno, "poll"));
        continue;
      }
      const bool stop = (fds[0].revents & POLLIN) != 0;
      if (live_) {
        // At a stop too: the gap up to the stop counts, and what the device still holds goes in.
        serve(device);
        if (live_ && watch_.stalled(Clock::now())) lose(stall_error());
      }
      if (stop) return;
    }
  }

 private:
  // What the device has to say since the last wake-up, asked whatever its descriptors show: when
  // its server dies, the sound server's plugin keeps its descriptor readable but reports no
  // event, and only the stream's own calls tell of the failure.
  void serve(std::span<pollfd> device) {
    unsigned short revents = 0;
    if (!device.empty()) {
      const int err =
          snd_pcm_poll_descriptors_revents(pcm_, device.data(), static_cast<unsigned>(device.size()), &revents);
      if (err < 0) return recover(err);
    }
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      switch (snd_pcm_state(pcm_)) {
        case SND_PCM_STATE_DISCONNECTED:
          return recover(-ENODEV);
        case SND_PCM_STATE_XRUN:
          return recover(-EPIPE);
        case SND_PCM_STATE_SUSPENDED:
          return recover(-ESTRPIPE);
        default:
          break;
      }
    }
    const snd_pcm_sframes_t ready = snd_pcm_avail_update(pcm_);
    if (ready < 0) return recover(static_cast<int>(ready));
    if (ready == 0) return;
    const snd_pcm_sframes_t got =
        snd_pcm_readi(pcm_, block_, std::min(static_cast<snd_pcm_uframes_t>(ready), block_frames_));
    if (got > 0) {
      deliver(static_cast<std::size_t>(got));
      watch_.delivered(Clock::now());
    } else if (got < 0 && got != -EAGAIN) {
      recover(static_cast<int>(got));
    }
  }

  void deliver(std::size_t frames) {
    const std::size_t n = frames * cfg_.channels;
    switch (cfg_.format) {
      case SampleFormat::I16:
        append_i16(store_, {i16_.data(), n});
        break;
      case SampleFormat::U16:
        append_u16(store_, {u16_.data(), n});
        break;
      default:
        append_f32(store_, {f32_.data(), n});
        break;
    }
  }

  // An overrun or a suspend restarts the stream and is only logged. Any other error, or a
  // restart that does not get the stream running again, loses it: the sound server's plugin
  // reports its server's death as an input/output error while the stream still reads as running.
  void recover(int err) {
    if (err != -EPIPE && err != -ESTRPIPE) return lose(detail::backend_error(err, "read"));
    const std::string_view what = err == -EPIPE ? "overrun" : "suspend";
    int restart = snd_pcm_recover(pcm_, err, 1);
    if (restart >= 0) restart = snd_pcm_start(pcm_);
    if (restart >= 0 || snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
      errors_.report(detail::backend_error(err, what).debug());
      watch_.restarted();
      return;
    }
    if (restart == -ENODEV) return lose({DeviceErrorKind::DeviceNotAvailable, {}});
    DeviceError failed = detail::backend_error(err, what);
    failed.description += fmt::format("; restart: {}", snd_strerror(restart));
    lose(std::move(failed));
  }

  DeviceError stall_error() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(watch_.bound()).count();
    return {DeviceErrorKind::BackendSpecific, fmt::format("no audio for {} ms", ms)};
  }

  void lose(DeviceError error) {
    if (!live_) return;
    live_ = false;
    log::error(kTarget, "audio stream error", {{"err", error.debug()}});
    StreamLoss loss{std::move(error), {}};
    {
      std::lock_guard guard(store_.mutex);
      const double frames = static_cast<double>(store_.samples.size() / std::max<std::size_t>(cfg_.channels, 1));
      loss.captured = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(frames / cfg_.sample_rate));
      store_.lost = loss;
    }
    if (on_lost_) on_lost_(loss);
  }

  snd_pcm_t* pcm_;
  const StreamConfig& cfg_;
  snd_pcm_uframes_t block_frames_;
  SampleStore& store_;
  const std::function<void(const StreamLoss&)>& on_lost_;
  StallWatch watch_;
  StreamErrorLog errors_;
  bool live_ = true;
  std::vector<float> f32_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
  void* block_ = nullptr;
};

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

  StreamSizes sizes;
  auto pcm = build_input_stream(*device, *cfg, sizes);
  if (!pcm) return fail_start(PipelineError::audio(build_stage(cfg->format), pcm.error().text()));
  snd_pcm_start(pcm->get());
  log::info(kTarget, "capture started",
            {{"native_sample_rate", cfg->sample_rate},
             {"native_channels", cfg->channels},
             {"format", format_name(cfg->format)}});
  ready.set_value(std::pair{cfg->sample_rate, cfg->channels});

  StreamReader(pcm->get(), *cfg, sizes, *buffer, config.on_stream_lost).run(slot->wake_fd);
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

std::optional<StreamLoss> stream_loss(const CaptureHandle& handle) {
  if (!handle.buffer) return std::nullopt;
  std::lock_guard guard(handle.buffer->mutex);
  return handle.buffer->lost;
}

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
