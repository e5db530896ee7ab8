/*
 * Measures how loud a recording is and judges, from its level and its sample count, whether the
 * capture is usable. The report text and is_silent_capture both take their peak from
 * measure_capture_level and compare it with the same 0.01 limit, which has to be changed in both
 * places together. The other functions weigh the sample count against the elapsed time and word
 * the messages for incomplete captures and lost streams.
 */
#include "pipeline/capture_level.hpp"

#include <fmt/format.h>

#include <cmath>

#include "korin/core/sample_rate.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"

namespace korin::daemon {

WindowLevel window_level(std::span<const float> samples) {
  if (samples.empty()) return {};
  float peak = 0.0f;
  double sum = 0.0;
  for (float s : samples) {
    // fmax ignores a NaN sample instead of letting it poison the peak.
    peak = std::fmax(peak, std::fabs(s));
    sum += static_cast<double>(s) * static_cast<double>(s);
  }
  return {peak, static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())))};
}

CaptureLevel measure_capture_level(std::span<const float> samples) {
  CaptureLevel level;
  if (samples.empty()) return level;
  float peak = 0.0f;
  double sum = 0.0;
  for (float s : samples) {
    peak = std::fmax(peak, std::fabs(s));
    sum += static_cast<double>(s) * static_cast<double>(s);
  }
  const double root = std::sqrt(sum / static_cast<double>(samples.size()));
  level.peak = peak;
  level.rms = static_cast<float>(root);
  // Full scale, 1.0, gives 0 dB and 0.01 gives -40 dB. A peak of 0 would give minus infinity, so
  // peak_db then keeps its initial value.
  if (peak > 0.0f) level.peak_db = 20.0 * std::log10(static_cast<double>(peak));
  // 2^-150 is half the smallest positive float: a root at or below it has become 0 in level.rms,
  // whose logarithm would be minus infinity.
  if (root > std::ldexp(1.0, -150)) level.rms_db = 20.0 * std::log10(static_cast<double>(level.rms));
  return level;
}

std::string capture_level_text(std::span<const float> samples, audio::CaptureStopReason reason) {
  const auto level = measure_capture_level(samples);
  std::string text =
      fmt::format("  captured {} samples ({}) — peak {:.3f} ({:.1f} dBFS), rms {:.3f} ({:.1f} dBFS)\n", samples.size(),
                  audio::debug_name(reason), level.peak, level.peak_db, level.rms, level.rms_db);
  if (level.peak < 0.01f) {
    text +=
        "⚠  signal is effectively silence (peak < -40 dBFS). Mic may be muted, wrong device, or input gain too "
        "low.\n";
  }
  return text;
}

void report_capture_level(std::span<const float> samples, audio::CaptureStopReason reason) {
  const std::string text = capture_level_text(samples, reason);
  // Two lines, each written whole.
  const auto first_end = text.find('\n') + 1;
  out::write(std::string_view(text).substr(0, first_end));
  // The second line exists only for a near-silent capture; otherwise first_end equals the text's
  // size.
  if (first_end < text.size()) out::write(std::string_view(text).substr(first_end));
}

}  // namespace korin::daemon

namespace korin::daemon {

std::uint64_t expected_sample_count(double secs) {
  const double x = std::round(secs * kSttSampleRate);
  // Written as a negation so that NaN, which fails every ordering comparison, gives 0 as well.
  if (!(x > 0.0)) return 0;
  // The constant is 2^64, the first value that no longer fits; converting it or anything larger to
  // the integer type would be undefined.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

bool is_incomplete_capture(std::chrono::nanoseconds elapsed, std::size_t samples) {
  // A recording shorter than two seconds is never called incomplete, however few samples arrived.
  if (elapsed < std::chrono::seconds(2)) return false;
  const double secs = std::chrono::duration<double>(elapsed).count();
  // The limit is a quarter of the expected samples: after 4 s, less than one second's worth is
  // incomplete, exactly one second's worth is not.
  return static_cast<double>(samples) < secs * kSttSampleRate * 0.25;
}

bool is_silent_capture(std::span<const float> samples) {
  return samples.empty() || measure_capture_level(samples).peak < 0.01f;
}

std::string capture_incomplete_text(std::size_t samples, std::uint64_t expected) {
  return fmt::format("{}: received {} of about {} expected samples; no text was injected", "capture incomplete",
                     samples, expected);
}

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

void report_stream_loss(const audio::StreamLoss& loss) {
  err_line(fmt::format("⚠  audio stream lost after {:.1f}s — nothing more is being recorded: {}",
                       seconds(loss.captured), loss.error.text()));
}

}  // namespace

audio::CaptureConfig recording_capture_config(std::optional<std::string> device,
                                              std::chrono::nanoseconds max_duration) {
  return {std::move(device), max_duration, std::nullopt, report_stream_loss};
}

void report_lost_capture(const audio::CaptureHandle& capture) {
  const auto loss = audio::stream_loss(capture);
  if (!loss) return;
  err_line(fmt::format("⚠  audio stream lost: only the first {:.1f}s of the recording were captured",
                       seconds(loss->captured)));
}

}  // namespace korin::daemon
