/*
 * Checks the steps around a whisper.cpp pass one by one, without loading a model. The precheck
 * decides whether audio is worth a pass, the decode buffer and the parameters are what such a pass
 * would be given, and the statistics, failure text and log line describe it when it goes wrong.
 * The choice of a default thread count is tested beside them. The steps are called directly with
 * small inputs, so each limit can be hit exactly. The log test changes the global log filter and
 * turns it off again afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "korin/core/log.hpp"
#include "parallelism.hpp"
#include "pass_steps.hpp"

namespace korin::stt {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The three answers of precheck_pass, flattened so that a table can list them.
enum class Outcome { Empty, Proceeds, Cancelled };

// The precheck result has two layers. No value means the pass goes on; a value ends it early and
// holds either the cancellation error or an empty transcript with the given language. The fixed
// stage, message and language are checked here on behalf of every caller.
Outcome precheck(const std::vector<float>& samples, const CancelFlag& cancel = nullptr) {
  auto r = precheck_pass(samples, cancel, std::string("en"));
  if (!r) return Outcome::Proceeds;
  if (!*r) {
    EXPECT_EQ(r->error().stage, "cancelled");
    EXPECT_EQ(r->error().message, "transcribe cancelled before start");
    return Outcome::Cancelled;
  }
  EXPECT_EQ((*r)->text, "");
  EXPECT_EQ((*r)->language, "en");
  return Outcome::Empty;
}

TEST(PassPrecheck, ShortQuietOrCancelledAudioNeverReachesTheModel) {
  std::vector<float> with_inf(1600, 0.0f);
  with_inf[7] = kInf;
  std::vector<float> at_threshold(1600, 0.0f);
  // A negative peak exactly at the limit: it proceeds, so the peak is taken from absolute values
  // and the limit itself counts as loud enough.
  at_threshold[0] = -0.0001f;
  std::vector<float> below(1600, 0.0f);
  below[0] = 0.0000999f;
  struct Case {
    const char* name;
    std::vector<float> samples;
    Outcome expected;
  } cases[] = {
      {"1599 loud samples", std::vector<float>(1599, 0.5f), Outcome::Empty},
      {"1600 zeros", std::vector<float>(1600, 0.0f), Outcome::Empty},
      {"all NaN", std::vector<float>(4000, kNaN), Outcome::Empty},
      {"peak just below 0.0001", below, Outcome::Empty},
      {"peak exactly 0.0001", at_threshold, Outcome::Proceeds},
      {"one infinity among zeros", with_inf, Outcome::Proceeds},
  };
  for (const auto& c : cases) EXPECT_EQ(precheck(c.samples), c.expected) << c.name;

  auto flag = new_cancel_flag();
  flag->store(true);
  // The flag wins over the other reasons to stop: ten samples are too short and 1600 zeros are
  // silent, yet both report the cancellation.
  EXPECT_EQ(precheck(std::vector<float>(10, 0.5f), flag), Outcome::Cancelled);
  EXPECT_EQ(precheck(std::vector<float>(1600, 0.0f), flag), Outcome::Cancelled);
}

TEST(PassPrecheck, EmptyTranscriptCarriesTheInputDuration) {
  // The duration comes from the sample count even though nothing is decoded: one sample lasts
  // 62500 ns, and 1599 of them make 99937500 ns.
  auto r = precheck_pass(std::vector<float>(1599, 0.0f), nullptr, std::nullopt);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->language, std::nullopt);
  EXPECT_EQ((*r)->duration.secs, 0u);
  EXPECT_EQ((*r)->duration.nanos, 99'937'500u);  // 0.0999375 s
}

TEST(DecodeBuffer, CopiesOnlyShortOrDamagedInput) {
  const std::vector<float> clean(32000, 0.25f);
  auto direct = prepare_decode_buffer(clean);
  // With at least 32000 samples, each finite and within -1 to 1, the result points straight into
  // the caller's vector, which must therefore outlive it.
  EXPECT_EQ(direct.samples.data(), clean.data());
  EXPECT_TRUE(direct.copy.empty());

  const std::vector<float> one_second(16000, 0.25f);
  auto padded = prepare_decode_buffer(one_second);
  // Shorter input is copied and filled with zeros up to 32000 samples, two seconds at 16 kHz.
  // Index 15999 is the last real sample and 16000 the first of the padding.
  ASSERT_EQ(padded.samples.size(), 32000u);
  EXPECT_EQ(padded.samples[15999], 0.25f);
  EXPECT_EQ(padded.samples[16000], 0.0f);

  // Longer than the minimum, so the copy made here is due to the bad values alone.
  std::vector<float> damaged(40000, 0.1f);
  damaged[3] = 1.5f;
  damaged[4] = -2.0f;
  damaged[5] = kNaN;
  damaged[6] = -kInf;
  auto fixed = prepare_decode_buffer(damaged);
  ASSERT_EQ(fixed.samples.size(), 40000u);
  EXPECT_NE(fixed.samples.data(), damaged.data());
  // Finite values outside the range are clamped to the nearest end, while NaN and infinities
  // become silence: minus infinity gives 0 and not -1.
  EXPECT_EQ(fixed.samples[3], 1.0f);
  EXPECT_EQ(fixed.samples[4], -1.0f);
  EXPECT_EQ(fixed.samples[5], 0.0f);
  EXPECT_EQ(fixed.samples[6], 0.0f);
  EXPECT_EQ(fixed.samples[7], 0.1f);
}

TEST(PassStatistics, CountsOverTheCallersSamples) {
  const std::vector<float> samples{1.5f, -0.5f, kNaN, kInf, 0.0f};
  const PassStats st = pass_statistics(samples);
  // NaN and infinity count as non-finite and stay out of the other figures. The infinity is not
  // counted as out of range, and the peak remains 1.5.
  EXPECT_EQ(st.non_finite, 2u);
  EXPECT_EQ(st.out_of_range, 1u);
  EXPECT_FLOAT_EQ(st.peak, 1.5f);
  // The mean is taken over the three finite samples, the zero included: 2.5 / 3, whose root is
  // about 0.913.
  EXPECT_FLOAT_EQ(st.rms, static_cast<float>(std::sqrt((2.25 + 0.25) / 3.0)));
  // With no finite sample there is nothing to average, and the result is 0 instead of a division
  // by zero.
  EXPECT_EQ(pass_statistics(std::vector<float>{kNaN}).rms, 0.0f);
}

// The primer and the language are what bias and steer the decoder: they must reach whisper.cpp.
TEST(PassParams, CarryTheLanguageThePrimerAndTheMode) {
  struct Case {
    TranscribeMode mode;
    std::optional<std::string> language;
    bool multilingual;
    std::optional<std::string> primer;
    std::string want_language;  // "" = whisper.cpp's own default
    bool single_segment;
  };
  // Without a language, a multilingual model is told "auto" so that it detects one, while another
  // model keeps the library default. A given language is passed on in both cases.
  const Case cases[] = {
      {TranscribeMode::Final, "de", true, "Glossary: Tessaline, Halvane.", "de", false},
      {TranscribeMode::Final, "de", false, std::nullopt, "de", false},
      {TranscribeMode::Final, std::nullopt, true, "Glossary: Tessaline.", "auto", false},
      {TranscribeMode::Preview, std::nullopt, false, "Glossary: Halvane.", "", true},
      {TranscribeMode::Preview, "pt", true, std::nullopt, "pt", true},
  };
  // Read from the library instead of written out, so the test follows whichever whisper.cpp it is
  // built with.
  const std::string library_default = whisper_full_default_params(WHISPER_SAMPLING_GREEDY).language;
  const CancelFlag none;
  for (const auto& c : cases) {
    // The whisper.cpp parameters carry language and prompt as plain char pointers, so the strings
    // behind them must live as long as p is used. Here they belong to the case table.
    const auto p = pass_params({c.mode, 3, c.language, c.multilingual, c.primer, none});
    const std::string label = c.language.value_or("none") + (c.multilingual ? " multilingual" : "");
    ASSERT_NE(p.language, nullptr) << label;
    EXPECT_EQ(std::string(p.language), c.want_language.empty() ? library_default : c.want_language) << label;
    if (c.primer) {
      ASSERT_NE(p.initial_prompt, nullptr) << label;
      EXPECT_EQ(std::string(p.initial_prompt), *c.primer) << label;
    } else {
      EXPECT_EQ(p.initial_prompt, nullptr) << label;
    }
    EXPECT_EQ(p.single_segment, c.single_segment) << label;
    // Preview passes ask for one segment and no timestamps together; final passes ask for neither.
    EXPECT_EQ(p.no_timestamps, c.single_segment) << label;
    EXPECT_EQ(p.n_threads, 3);
    EXPECT_TRUE(p.no_context);
    // A null flag installs no callback at all.
    EXPECT_EQ(p.abort_callback, nullptr);
  }
  const CancelFlag cancel = new_cancel_flag();
  const std::optional<std::string> absent;
  const auto p = pass_params({TranscribeMode::Final, 1, absent, false, absent, cancel});
  ASSERT_NE(p.abort_callback, nullptr);
  // The callback looks at the flag each time it is called: the same parameters answer false now
  // and true once the flag is set, which tells whisper.cpp to stop.
  EXPECT_FALSE(p.abort_callback(p.abort_callback_user_data));
  cancel->store(true);
  EXPECT_TRUE(p.abort_callback(p.abort_callback_user_data));
}

TEST(InferenceFailureText, NamesTheLibraryCodes) {
  EXPECT_EQ(inference_failure_text(-2), "failed to compute log mel spectrogram");
  EXPECT_EQ(inference_failure_text(-6), "failed to encode");
  EXPECT_EQ(inference_failure_text(-8), "failed to decode");
  // A code without a text of its own still shows its number.
  EXPECT_EQ(inference_failure_text(-42), "whisper_full failed with code -42");
}

TEST(InferenceDiagnostic, LogsTheFieldsInOrder) {
  // The first of the two expected lines is at DEBUG, so the filter must let that level through.
  log::set_filter("debug");
  ::testing::internal::CaptureStdout();
  PassDiagnostic d{.pass_id = 3,
                   .generation = 1,
                   .mode = TranscribeMode::Phrase,
                   .backend = "accelerated",
                   .samples = 16000,
                   .decode_samples = 32000,
                   .elapsed_ms = 12,
                   .stats = {.non_finite = 0, .out_of_range = 1, .peak = 1.5f, .rms = 0.25f},
                   .n_threads = 4,
                   .error = "failed to encode"};
  log_inference_failure(d);
  const std::string out = ::testing::internal::GetCapturedStdout();
  log::set_filter("off");
  const auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The output is split at the first line end. The short debug line must come before it, and the
  // search for the warning starts from it, which fixes their order.
  EXPECT_NE(out.substr(0, newline).find("DEBUG stt: transcribe failed: failed to encode"), std::string::npos) << out;
  // duration_ms is worked out from the caller's 16000 samples, giving 1000; the padded 32000 would
  // have given 2000.
  EXPECT_NE(out.find(" WARN stt.diagnostic: whisper inference failed pass_id=3 generation=1 mode=phrase "
                     "backend=accelerated samples=16000 decode_samples=32000 duration_ms=1000 elapsed_ms=12 "
                     "non_finite=0 out_of_range=1 peak=1.5 rms=0.25 n_threads=4 error=failed to encode\n",
                     newline),
            std::string::npos)
      << out;
}

TEST(ThreadCount, FollowsTheUsableCpus) {
  EXPECT_EQ(default_thread_count(2u), 2u);
  // The default follows the CPU count but stops at 8, and it is 4 when the count is unknown.
  EXPECT_EQ(default_thread_count(32u), 8u);
  EXPECT_EQ(default_thread_count(std::nullopt), 4u);
  EXPECT_EQ(cgroup_cpu_limit("max 100000"), std::nullopt);
  // The text is a quota and a period, as in the cgroup v2 cpu.max file. Their quotient is rounded
  // up: 1.5 CPUs become 2 and half a CPU becomes 1. The word "max" or unreadable text gives no
  // limit.
  EXPECT_EQ(cgroup_cpu_limit("150000 100000\n"), 2u);
  EXPECT_EQ(cgroup_cpu_limit("50000 100000"), 1u);
  EXPECT_EQ(cgroup_cpu_limit(""), std::nullopt);
  EXPECT_EQ(cgroup_cpu_limit("junk 100000"), std::nullopt);
}

}  // namespace
}  // namespace korin::stt
