/*
 * Decides whether the latest stretch of a shared recording holds speech, and hands out the
 * recording, or a window of it, as mono 16 kHz samples. A gate pairs the recording buffer with
 * scratch lists whose storage is reserved when the gate is made. The reading calls lock the
 * scratch first and the recording second; keep that order, or two threads can deadlock. For
 * speech, the detector votes on short frames and the energy gate then compares the level with a
 * noise floor it learns from earlier unvoiced calls, so answers depend on call history.
 */
#include "korin/audio/speech_gate.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korin/audio/convert.hpp"
#include "korin/core/sample_rate.hpp"
#include "korin/core/utf8.hpp"
#include "mono16k.hpp"
#include "reserve.hpp"
#include "webrtc_vad.h"

namespace korin::audio {

namespace {

// WebRtcVad_Create and its initialisation touch globals of the library.
std::mutex& vad_create_mutex() {
  static std::mutex m;
  return m;
}

// Inlined into the hot loop of speech_in_tail; to_vad_sample is the public form.
inline std::int16_t vad_sample(float x) {
  // min/max instead of clamp: no branches in the loop (a NaN passes through and is caught below).
  const float clamped = std::min(std::max(x, -1.0f), 1.0f);
  // Converting a NaN to an integer is undefined, hence the test. The cast truncates toward zero:
  // 0.5 gives 16383, and -1.0 gives -32767.
  return std::isnan(x) ? std::int16_t{0} : static_cast<std::int16_t>(clamped * 32767.0f);
}

// Stores each 16 kHz sample of a window with its detector sample and adds up the squares in
// order. Held by value in the conversion loop, so `sum` stays in a register instead of being
// reloaded after every store that might alias it.
struct TailSink {
  float* pcm;
  std::int16_t* pcm_i16;
  float sum = 0.0f;
  void operator()(std::size_t i, float x) {
    pcm[i] = x;
    pcm_i16[i] = vad_sample(x);
    sum += x * x;
  }
  // The same for eight samples; only the sum goes one sample at a time.
  void eight(std::size_t i, detail::F4 a, detail::F4 b) {
    // memcpy because pcm + i need not have the alignment of a vector.
    std::memcpy(pcm + i, &a, sizeof a);
    std::memcpy(pcm + i + 4, &b, sizeof b);
    store_vad_samples(pcm_i16 + i, a, b);
    const detail::F4 sa = a * a, sb = b * b;
    // Float addition is not associative, so the lanes are added in sample order, as the one-sample
    // call does.
    for (int k = 0; k < 4; ++k) sum += sa[k];
    for (int k = 0; k < 4; ++k) sum += sb[k];
  }

  // vad_sample of eight samples.
  static void store_vad_samples(std::int16_t* out, detail::F4 a, detail::F4 b) {
#if defined(__SSE2__)
    // Clamped and scaled values fit in 16 bits, so the saturating pack only narrows.
    const __m128i v = _mm_packs_epi32(std::bit_cast<__m128i>(vad_lanes(a)), std::bit_cast<__m128i>(vad_lanes(b)));
    std::memcpy(out, &v, sizeof v);
#else
    const detail::I4 va = vad_lanes(a), vb = vad_lanes(b);
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::int16_t>(va[k]);
    for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<std::int16_t>(vb[k]);
#endif
  }
  static detail::I4 vad_lanes(detail::F4 x) {
#if defined(__SSE2__)
    // A NaN lane comes out as -1 here, because the SSE max returns its second operand; the later
    // test must therefore look at x, not at clamped.
    const detail::F4 clamped = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));
#else
    detail::F4 clamped = x > -1.0f ? x : detail::F4{} - 1.0f;
    clamped = clamped < 1.0f ? clamped : detail::F4{} + 1.0f;
#endif
    const detail::F4 scaled = x == x ? clamped * 32767.0f : detail::F4{};  // NaN lanes give 0
    // The conversion truncates toward zero, like the cast in vad_sample, so both paths give the
    // same samples.
    return __builtin_convertvector(scaled, detail::I4);
  }
};

// The four limits are element counts. Reservation stops at the first list that fails, and that
// failure becomes the error of the whole gate.
PipelineResult<SpeechGate> make_gate(SharedSamples buffer, std::uint32_t rate, std::uint16_t channels,
                                     std::uint64_t native, std::uint64_t mono, std::uint64_t pcm16k,
                                     std::uint64_t pcm_i16) {
  auto scratch = std::make_shared<LockedScratch>();
  auto& d = scratch->data;
  Status reserved = reserve_list(d.native, native, "speech-gate work storage");
  if (reserved) reserved = reserve_list(d.mono, mono, "speech-gate work storage");
  if (reserved) reserved = reserve_list(d.pcm16k, pcm16k, "speech-gate work storage");
  if (reserved) reserved = reserve_list(d.pcm_i16, pcm_i16, "speech-gate work storage");
  if (!reserved) return std::unexpected(PipelineError::audio("speech_gate_scratch", reserved.error().text()));
  // The noise floor is not taken over from another gate, and the margin is read from the
  // environment for each new gate.
  d.energy = energy_gate_from_env();
  return SpeechGate{std::move(buffer), std::move(scratch), rate, channels};
}

}  // namespace

Result<Vad> Vad::create() {
  std::lock_guard guard(vad_create_mutex());
  WebRtcVadInst* inst = WebRtcVad_Create();
  if (inst == nullptr) return fail("cannot create the voice-activity detector");
  // Initialising resets the mode, so the mode is set second. Mode 3 is the strictest about calling
  // a frame speech.
  if (WebRtcVad_Init(inst) != 0 || WebRtcVad_set_mode(inst, 3) != 0) {
    WebRtcVad_Free(inst);
    return fail("cannot initialise the voice-activity detector");
  }
  return Vad(inst);
}

Vad& Vad::operator=(Vad&& other) noexcept {
  // Without this test a self-move would free the instance and then keep the dangling pointer.
  if (this != &other) {
    if (inst_ != nullptr) WebRtcVad_Free(inst_);
    inst_ = std::exchange(other.inst_, nullptr);
  }
  return *this;
}

Vad::~Vad() {
  if (inst_ != nullptr) WebRtcVad_Free(inst_);
}

// Gives 1 for a voiced frame, 0 for an unvoiced one and -1 on error. The detector adapts from
// frame to frame, so frames must arrive in time order.
int Vad::process(std::span<const std::int16_t, kFrame> frame) {
  return WebRtcVad_Process(inst_, static_cast<int>(kSttSampleRate), frame.data(), frame.size());
}

// Voiced calls are tested against the floor but never change it, so speech does not raise the bar
// for itself.
bool EnergyGate::judge(bool voiced, float rms) {
  if (voiced) {
    if (!noise_floor) return true;
    // With a margin of 2, a floor of 0.01 asks for an rms of 0.02; a floor below 0.002 counts as
    // 0.002, so the bar never drops under 0.004.
    return rms >= std::max(*noise_floor, 0.002f) * snr_margin;
  }
  // The first unvoiced level becomes the floor; later ones move it by 5% of the difference, so
  // 0.010 followed by 0.030 gives 0.011.
  const float next = noise_floor ? *noise_floor + (rms - *noise_floor) * 0.05f : rms;
  noise_floor = std::max(next, 0.0f);
  return false;
}

float parse_snr_margin(std::optional<std::string_view> text) {
  constexpr float fallback = 2.0f;
  if (!text || !is_valid_utf8(*text)) return fallback;
  std::string_view s = trim_unicode_space(*text);
  // from_chars takes no leading plus, so one is removed. With a second sign, as in "+-1", it stays
  // and the parse fails.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  float value = 0.0f;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return fallback;
  // from_chars also accepts "inf" and "nan", which would make the level test meaningless.
  if (!std::isfinite(value) || !(value > 0.0f)) return fallback;
  return value;
}

EnergyGate energy_gate_from_env() {
  const char* raw = std::getenv("KORIN_VAD_SNR_MARGIN");
  EnergyGate gate;
  gate.snr_margin = parse_snr_margin(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  return gate;
}

std::int16_t to_vad_sample(float x) { return vad_sample(x); }

PipelineResult<SpeechGate> speech_gate_over(SharedSamples buffer, std::uint32_t sample_rate, std::uint16_t channels,
                                            std::chrono::nanoseconds max_duration) {
  std::uint64_t capacity = 0;
  {
    std::lock_guard guard(buffer->mutex);
    // Capacity, not size: the recording may still be growing, and the scratch must hold it when
    // full.
    capacity = buffer->samples.capacity();
  }
  const std::uint64_t c = std::max<std::uint16_t>(channels, 1);
  const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, max_duration.count() / 1'000'000'000));
  // The extra second covers the fraction cut off above: 2.5 s reserves 3 s. A product that would
  // wrap becomes UINT64_MAX, which reserve_list refuses.
  const std::uint64_t per16k = secs >= UINT64_MAX / kSttSampleRate - 1 ? UINT64_MAX : (secs + 1) * kSttSampleRate;
  return make_gate(std::move(buffer), sample_rate, channels, capacity, (capacity + c - 1) / c, per16k, per16k);
}

PipelineResult<SpeechGate> new_speech_gate(const CaptureHandle& handle) {
  return speech_gate_over(handle.buffer, handle.sample_rate, handle.channels, handle.config.max_duration);
}

// The fork reads the same recording but has its own scratch, so the two gates do not wait for each
// other's scratch lock. Only capacities are carried over, not contents.
PipelineResult<SpeechGate> fork_speech_gate(const SpeechGate& gate) {
  std::uint64_t native = 0, mono = 0, pcm16k = 0, pcm_i16 = 0;
  {
    std::lock_guard guard(gate.scratch->mutex);
    const auto& d = gate.scratch->data;
    native = d.native.capacity();
    mono = d.mono.capacity();
    pcm16k = d.pcm16k.capacity();
    pcm_i16 = d.pcm_i16.capacity();
  }
  return make_gate(gate.buffer, gate.sample_rate, gate.channels, native, mono, pcm16k, pcm_i16);
}

bool speech_in_tail(const SpeechGate& gate, Vad& vad, std::uint32_t ms) {
  const std::uint64_t c = std::max<std::uint16_t>(gate.channels, 1);
  // Frames are rounded down before multiplying by the channels, so the window holds whole frames:
  // 150 ms of 44100 Hz stereo is 6615 frames, 13230 samples.
  const std::uint64_t window = c * (static_cast<std::uint64_t>(ms) * gate.sample_rate / 1000);
  std::lock_guard scratch_guard(gate.scratch->mutex);
  auto& d = gate.scratch->data;
  // Down-mix, resampling, the detector's samples and the level in one pass, read straight
  // from the recording under its lock: copying the window out first would cost a third as
  // much again, and the capture, which appends under the same lock, waits a few microseconds
  // at most. The in-order sum of squares is a dependency chain, and the rest of the work runs
  // in its shadow.
  float sum = 0.0f;
  std::size_t count = 0;  // 16 kHz samples in the window
  {
    std::lock_guard guard(gate.buffer->mutex);
    const auto& s = gate.buffer->samples;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.size(), window));
    if (n == 0) return false;
    count = length_at_16k(n / c, gate.sample_rate);
    // Both lists get their final size before the sink takes their data pointers; a later resize
    // could leave those dangling.
    d.pcm16k.resize(count);
    d.pcm_i16.resize(count);
    sum = detail::for_each_16k(s.data() + (s.size() - n), n, gate.channels, gate.sample_rate,
                               TailSink{d.pcm16k.data(), d.pcm_i16.data()})
              .sum;
  }

  // Samples after the last full frame are not shown to the detector, but still count in the level.
  const std::size_t frames = d.pcm_i16.size() / Vad::kFrame;
  std::size_t voiced_frames = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    std::span<const std::int16_t, Vad::kFrame> frame(d.pcm_i16.data() + f * Vad::kFrame, Vad::kFrame);
    if (vad.process(frame) == 1) ++voiced_frames;
  }
  // Three tenths of the frames must be voiced: of 5 frames, 2 are enough and 1 is not. Without the
  // first test, zero frames would count as voiced.
  const bool voiced = frames > 0 && voiced_frames * 10 >= frames * 3;

  const float rms = count == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(count));
  // A NaN or infinite level must not reach judge, where it could stay in the noise floor for good.
  if (!std::isfinite(rms)) return false;
  return d.energy.judge(voiced, rms);
}

// Converts the whole recording on each call, so the cost grows with its length; offset counts 16
// kHz samples, not native ones.
Samples16k samples_since_16k(const SpeechGate& gate, std::uint64_t offset) {
  std::lock_guard scratch_guard(gate.scratch->mutex);
  auto& d = gate.scratch->data;
  d.native.clear();
  {
    std::lock_guard guard(gate.buffer->mutex);
    // Only the copy happens under the recording's lock; the slower conversion runs after it is
    // released.
    d.native.insert(d.native.end(), gate.buffer->samples.begin(), gate.buffer->samples.end());
  }
  downmix_to_mono(d.native, gate.channels, d.mono);
  resample_to_16k(d.mono, gate.sample_rate, d.pcm16k);
  Samples16k out;
  out.total = d.pcm16k.size();
  // An offset past the end gives no samples, but total is still reported.
  const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, out.total));
  out.samples.assign(d.pcm16k.begin() + static_cast<std::ptrdiff_t>(from), d.pcm16k.end());
  return out;
}

// Converts just the native frames that the range from start to start + max needs; both count 16
// kHz samples.
Samples16k window_16k(const SpeechGate& gate, std::uint64_t start, std::uint64_t max) {
  std::lock_guard scratch_guard(gate.scratch->mutex);
  auto& d = gate.scratch->data;
  d.native.clear();
  const std::uint64_t c = std::max<std::uint16_t>(gate.channels, 1);
  const double r = static_cast<double>(gate.sample_rate) / kSttSampleRate;
  std::uint64_t available = 0, s = 0, e = 0, first = 0;
  {
    std::lock_guard guard(gate.buffer->mutex);
    const auto& buf = gate.buffer->samples;
    const std::uint64_t len = buf.size();
    const std::uint64_t frames = len / c;
    available = length_at_16k(frames, gate.sample_rate);
    s = std::min(start, available);
    // Saturates, so a max of UINT64_MAX means up to the end.
    const std::uint64_t end = max > UINT64_MAX - s ? UINT64_MAX : s + max;
    e = std::min(end, available);
    first = static_cast<std::uint64_t>(std::floor(static_cast<double>(s) * r));
    if (s < e) {
      // One frame more than the last position, for interpolation, unless the recording ends there.
      // At 44100 Hz, samples 10 and 11 lie at 27.56 and 30.32, so frames 27 to 31 are copied.
      const std::uint64_t last =
          std::min(frames - 1, static_cast<std::uint64_t>(std::floor(static_cast<double>(e - 1) * r)) + 1);
      d.native.insert(d.native.end(), buf.begin() + static_cast<std::ptrdiff_t>(first * c),
                      buf.begin() + static_cast<std::ptrdiff_t>((last + 1) * c));
    }
  }
  if (s == e) {
    d.mono.clear();
    d.pcm16k.clear();
    return {{}, available};
  }
  downmix_to_mono(d.native, gate.channels, d.mono);
  d.pcm16k.clear();
  d.pcm16k.reserve(e - s);
  const std::size_t last_mono = d.mono.size() - 1;
  for (std::uint64_t i = s; i < e; ++i) {
    const double p = static_cast<double>(i) * r;
    const auto k = static_cast<std::uint64_t>(std::floor(p));
    // The copy starts at frame first, so indexes are relative to it: position 30.32 with first 27
    // reads mono 3 and 4.
    const auto m = static_cast<std::size_t>(k - first);
    const std::size_t j = std::min(m + 1, last_mono);
    // The fraction is taken in double, since a float could not hold it for positions late in a
    // long recording.
    const auto t = static_cast<float>(p - static_cast<double>(k));
    d.pcm16k.push_back(detail::lerp_sample(d.mono[m], d.mono[j], t));
  }
  return {std::vector<float>(d.pcm16k.begin(), d.pcm16k.end()), available};
}

}  // namespace korin::audio
