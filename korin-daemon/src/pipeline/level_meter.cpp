/*
 * Runs beside a recording: on each tick it prints the loudness of the newest 150 ms, and it asks
 * the worker to stop once the recording has run too long or gone quiet. The stop channel doubles
 * as the clock, since a timed-out receive is a tick and anything else ends the loop. At most one
 * auto-stop is sent; metering then goes on until the loop is told to stop.
 */
#include "pipeline/level_meter.hpp"

#include <optional>

#include "korin/core/log.hpp"
#include "korin/core/stdout_lines.hpp"
#include "pipeline/capture_level.hpp"

namespace korin::daemon {

// A setting of 2 s gives 2000 / 150 = 13 windows, about 1.95 s of quiet.
std::uint32_t silence_window_limit(std::uint64_t vad_silence_secs) {
  // Saturating: any product past 64 bits is far beyond 32 bits anyway.
  const std::uint64_t windows = vad_silence_secs > UINT64_MAX / 1000 ? UINT64_MAX : vad_silence_secs * 1000 / 150;
  const auto limit = static_cast<std::uint32_t>(windows);  // truncated to 32 bits, as documented
  return limit < 2 ? 1 : limit;
}

namespace {

WindowLevel newest_window_level(const audio::SpeechGate& gate) {
  // Frames are rounded before channels are multiplied in, so the window holds whole frames: 48 kHz
  // stereo gives 7200 × 2 = 14400 floats.
  const std::size_t window =
      static_cast<std::size_t>(gate.channels) * (static_cast<std::size_t>(gate.sample_rate) * 150 / 1000);
  // Held through the calculation, because the span points straight into the shared samples.
  std::lock_guard guard(gate.buffer->mutex);
  const auto& s = gate.buffer->samples;
  const std::size_t n = std::min(s.size(), window);
  return window_level(std::span<const float>(s).subspan(s.size() - n, n));
}

}  // namespace

void level_emitter_main(LevelMeter m) {
  std::optional<audio::Vad> vad;
  std::uint32_t limit = 0;
  if (m.vad_silence_secs != 0) {
    if (auto created = audio::Vad::create()) {
      vad.emplace(std::move(*created));
    } else {
      log::warn("daemon.level", "voice activity detector unavailable; silence auto-stop is off",
                {{"error", created.error().text()}});
    }
    limit = silence_window_limit(m.vad_silence_secs);
  }
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t silent = 0;
  bool sent = false;

  while (true) {
    auto msg = m.stop_rx.recv_for(kLevelTick);
    if (msg || msg.error() == RecvError::Disconnected) break;

    const auto level = newest_window_level(m.gate);
    out::level(level.peak, level.rms);
    if (sent) continue;

    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) elapsed = {};
    if (elapsed >= m.max_duration) {
      out::evt::max_duration_autostop();
      send_worker_command(m.command_tx, WorkerCommandKind::AutoStop, m.which);
      sent = true;
      continue;
    }
    // The first second is not tested for silence. With a limit of 13, counting starts at about
    // 1.05 s, so silence ends a recording after about 2.85 s at the earliest.
    if (vad && elapsed > std::chrono::seconds(1)) {
      if (audio::speech_in_tail(m.gate, *vad, 150)) {
        silent = 0;
      } else if (++silent >= limit) {
        out::evt::vad_autostop();
        send_worker_command(m.command_tx, WorkerCommandKind::AutoStop, m.which);
        sent = true;
      }
    }
  }
}

}  // namespace korin::daemon
