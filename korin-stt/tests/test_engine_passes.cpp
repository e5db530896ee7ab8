// Passes on the synthetic model: its weights are random, so these tests check structure and
// behaviour, never words.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "korin/core/text.hpp"
#include "korin/stt/engine.hpp"
#include "stt_test_support.hpp"

namespace korin::stt {
namespace {

using test::LogCapture;
using test::test_audio;

// Fixture that loads the synthetic model once and lends the same engine to the tests of this
// suite. The pass counter and the states therefore carry over from one test to the next, so a test
// that counts passes reads the counter first and checks the difference.
class EnginePasses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SttConfig config = default_stt_config();
    config.model_path = test::small_model();
    config.n_threads = 2;
    auto loaded = load_whisper_engine(config);
    // A failed load returns from this function here, so the move below does not read a value from
    // an error result.
    ASSERT_TRUE(loaded) << loaded.error().text();
    engine_ = std::move(*loaded);
  }
  // Dropping the pointer here releases the engine when the suite ends instead of during static
  // destruction at process exit.
  static void TearDownTestSuite() { engine_.reset(); }

  static SttEngine& engine() { return *engine_; }

  // Waits until a pass started on another thread has reached whisper.cpp.
  static void wait_for_pass(std::uint64_t count) {
    while (engine().pass_counter() < count) std::this_thread::yield();
  }

  // Static because gtest builds a new fixture object for each test, while the loaded model has to
  // outlive them.
  static std::shared_ptr<SttEngine> engine_;
};

std::shared_ptr<SttEngine> EnginePasses::engine_;

TEST_F(EnginePasses, FinalPassGivesCleanTextAndTheInputDuration) {
  const auto before = engine().pass_counter();
  auto t = transcribe(engine(), test_audio(1.0), nullptr, TranscribeMode::Final);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(engine().pass_counter(), before + 1);
  // One second at 16 kHz is 16000 samples. The duration counts these input samples, not the longer
  // buffer that short audio is padded to before decoding.
  EXPECT_EQ(t->duration, TranscriptDuration::from_samples_16k(16000));
  EXPECT_EQ(t->language, std::nullopt);
  // The words are unpredictable, so cleaning is checked by its properties: trimming again changes
  // nothing, and no double space is left inside.
  EXPECT_EQ(t->text, std::string(trim_unicode_space(t->text)));
  EXPECT_EQ(t->text.find("  "), std::string::npos);
}

TEST_F(EnginePasses, PrechecksDoNotCountAsPasses) {
  const auto before = engine().pass_counter();
  auto flag = new_cancel_flag();
  flag->store(true);
  // Ten samples are also too short for a pass, so getting the error and not an empty transcript
  // shows that the flag is looked at before the length.
  auto cancelled = transcribe(engine(), std::vector<float>(10, 0.5f), flag, TranscribeMode::Final);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "transcribe cancelled before start");
  // 1599 samples are one short of the 1600 (0.1 s) a pass needs. The next call has enough samples
  // but is silent. Both succeed without reaching the model, which the unchanged counter confirms.
  EXPECT_TRUE(transcribe(engine(), std::vector<float>(1599, 0.5f), nullptr, TranscribeMode::Preview));
  EXPECT_TRUE(transcribe(engine(), std::vector<float>(1600, 0.0f), nullptr, TranscribeMode::Phrase));
  EXPECT_EQ(engine().pass_counter(), before);

  std::vector<float> with_inf(16000, 0.0f);
  // One non-finite sample among zeros is enough to get past the quiet check, so this call does
  // count as a pass.
  with_inf[100] = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(transcribe(engine(), with_inf, nullptr, TranscribeMode::Preview));
  EXPECT_EQ(engine().pass_counter(), before + 1);
}

TEST_F(EnginePasses, CancelMidPassStopsWhisperThroughTheAbortCallback) {
  const auto audio = test_audio(90.0);  // three windows: far longer than the time to cancel
  auto flag = new_cancel_flag();
  const auto before = engine().pass_counter();
  LogCapture capture;
  // The flag is set after the counter has moved, when the precheck is already behind. Setting it
  // earlier would give "transcribe cancelled before start" and leave the abort callback untested.
  std::thread canceller([&] {
    wait_for_pass(before + 1);
    flag->store(true);
  });
  auto t = transcribe(engine(), audio, flag, TranscribeMode::Final);
  canceller.join();
  // The log is read after the join and before the follow-up pass, so it covers the cancelled pass
  // alone.
  const std::string logged = capture.text();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().stage, "cancelled");
  EXPECT_EQ(t.error().message, "transcribe aborted by cancellation");
  // A cancellation is an expected end: neither the warning with the pass fields nor the debug line
  // for a failed pass may appear.
  EXPECT_EQ(logged.find("whisper inference failed"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("transcribe failed"), std::string::npos) << logged;

  // The state stays usable.
  EXPECT_TRUE(transcribe(engine(), test_audio(1.0), nullptr, TranscribeMode::Final));
}

TEST_F(EnginePasses, NativePreviewSkipsItsTurnWhileAFinalPassRuns) {
  const auto audio = test_audio(30.0);
  // This is null if no preview or phrase pass has run on the shared engine yet. The comparison at
  // the end holds in that case too, because a skipped turn neither makes nor replaces the state.
  const void* preview_state = engine().state_identity(TranscribeMode::Preview);
  const auto before = engine().pass_counter();
  std::atomic<bool> final_done = false;
  // Starts as an error, so the check below can succeed only if the thread stored a real result.
  PipelineResult<Transcript> final_result = std::unexpected(PipelineError::stt("unset", ""));
  std::thread final_pass([&] {
    final_result = transcribe(engine(), audio, nullptr, TranscribeMode::Final);
    final_done = true;
  });
  wait_for_pass(before + 1);
  auto preview = transcribe_native_preview(engine(), test_audio(2.0), nullptr);
  // Must be read before the join, after which the final pass is done in every case. A false
  // final_done here shows that the preview call came back without waiting for it.
  const bool returned_while_busy = !final_done;
  final_pass.join();
  ASSERT_TRUE(returned_while_busy) << "the final pass ended before the probe; nothing was shown";
  ASSERT_TRUE(preview);
  // The call succeeds with an empty optional, which means a skipped turn. This differs from a
  // transcript with empty text, which means the audio was handled and gave no words.
  EXPECT_EQ(*preview, std::nullopt);
  ASSERT_TRUE(final_result) << final_result.error().text();
  // The one added pass is the final one; the skipped preview is not counted.
  EXPECT_EQ(engine().pass_counter(), before + 1);
  EXPECT_EQ(engine().state_identity(TranscribeMode::Preview), preview_state);  // no reset either
}

TEST_F(EnginePasses, PreviewPassesResetThePreviewStateAfterwards) {
  const void* final_state = engine().state_identity(TranscribeMode::Final);
  const void* preview_state = engine().state_identity(TranscribeMode::Preview);

  auto partial = transcribe_partial(engine(), test_audio(1.0), nullptr);
  ASSERT_TRUE(partial);
  const void* after_partial = engine().state_identity(TranscribeMode::Preview);
  // Comparing addresses is enough to detect a reset: the new state is made while the old one still
  // exists, so the two cannot share an address. If the state was null at the start, the partial
  // pass has made one and this holds as well.
  EXPECT_NE(after_partial, preview_state);

  auto native = transcribe_native_preview(engine(), test_audio(1.0), nullptr);
  ASSERT_TRUE(native);
  // The preview had its turn here, so the inner optional must be filled. A skipped turn would
  // reset nothing and make the next check meaningless.
  ASSERT_TRUE(native->has_value());
  EXPECT_NE(engine().state_identity(TranscribeMode::Preview), after_partial);

  // A plain pass and a phrase pass reset nothing; the final state is never touched here.
  const void* before_plain = engine().state_identity(TranscribeMode::Preview);
  // The same mode through plain transcribe keeps the state, so the reset belongs to the partial
  // and native preview wrappers and not to the mode.
  ASSERT_TRUE(transcribe(engine(), test_audio(1.0), nullptr, TranscribeMode::Preview));
  ASSERT_TRUE(transcribe_phrase(engine(), test_audio(1.0), nullptr));
  EXPECT_EQ(engine().state_identity(TranscribeMode::Preview), before_plain);
  EXPECT_EQ(engine().state_identity(TranscribeMode::Final), final_state);

  ASSERT_TRUE(reset_state_locked(engine(), TranscribeMode::Final));
  EXPECT_NE(engine().state_identity(TranscribeMode::Final), final_state);
}

TEST_F(EnginePasses, NativePreviewChecksTheFlagOnceItHoldsTheLock) {
  auto flag = new_cancel_flag();
  flag->store(true);
  // Nothing else is running, so the call gets its turn and reports the cancellation as an error
  // instead of an empty optional.
  auto r = transcribe_native_preview(engine(), test_audio(1.0), flag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "transcribe cancelled before start");
  auto quiet = transcribe_native_preview(engine(), std::vector<float>(1599, 0.5f), nullptr);
  ASSERT_TRUE(quiet);
  // Audio too short for the model still fills the optional, with an empty transcript, so a caller
  // can tell it from a skipped turn.
  ASSERT_TRUE(quiet->has_value());
  EXPECT_EQ((*quiet)->text, "");
}

TEST_F(EnginePasses, FinalAndPreviewPassesRunConcurrently) {
  const auto before = engine().pass_counter();
  const auto long_audio = test_audio(12.0);
  const auto short_audio = test_audio(1.5);
  std::atomic<bool> stop = false;
  std::atomic<int> previews = 0;
  std::thread preview_thread([&] {
    while (!stop) {
      // Calls alternate between the two preview wrappers: even counts take the partial one, odd
      // counts the native one. Both reset the preview state after a pass, so resets also happen
      // while the final passes run.
      if (previews % 2 == 0) {
        auto r = transcribe_partial(engine(), short_audio, nullptr);
        EXPECT_TRUE(r) << r.error().text();
      } else {
        auto r = transcribe_native_preview(engine(), short_audio, nullptr);
        // A skipped turn is a success too, so this fails on real errors alone.
        EXPECT_TRUE(r) << r.error().text();
      }
      ++previews;
    }
  });
  for (int i = 0; i < 2; ++i) {
    auto r = transcribe(engine(), long_audio, nullptr, TranscribeMode::Final);
    EXPECT_TRUE(r) << r.error().text();
  }
  stop = true;
  preview_thread.join();
  // A lower bound, because the number of preview calls that become passes depends on timing. The
  // two final passes are certain.
  EXPECT_GE(engine().pass_counter(), before + 2);
  // Counts finished preview calls, skipped turns included; without one the test would have shown
  // nothing about running side by side.
  EXPECT_GT(previews.load(), 0);
}

// A pass that runs on (as a retained task does after its budget) keeps the engine: the next
// pass, from another thread, reaches whisper.cpp only once the first has returned.
TEST_F(EnginePasses, APassWaitsForTheOneStillRunning) {
  const auto before = engine().pass_counter();
  std::atomic<bool> first_done = false;
  std::thread first([&] {
    EXPECT_TRUE(transcribe(engine(), test_audio(30.0), nullptr, TranscribeMode::Final));
    first_done = true;
  });
  // Makes sure the first pass is in whisper.cpp before the second is asked for; otherwise the
  // second could go first.
  wait_for_pass(before + 1);
  // Phrase passes use the preview state and not the final one, so this wait is for the engine as a
  // whole and not for a shared state.
  auto second = transcribe(engine(), test_audio(1.0), nullptr, TranscribeMode::Phrase);
  // Read before the join, which would make it true whatever the order of the passes had been.
  const bool first_was_done = first_done;
  first.join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(first_was_done);
  EXPECT_EQ(engine().pass_counter(), before + 2);
}

// On Linux /proc/self/task holds one directory per thread of the process, so the number of entries
// is the number of live threads, the caller included.
std::size_t process_thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Passes come from many threads (the blocking pool, the preview and phrase threads). Were
// whisper.cpp to compute on each caller, every new caller would bring a compute team of its
// own, and two teams on the same CPUs slow every pass down: the callers must add nothing but
// themselves to the process.
TEST_F(EnginePasses, PassesFromManyThreadsShareOneComputeTeam) {
  ASSERT_TRUE(transcribe(engine(), test_audio(1.0), nullptr, TranscribeMode::Final));  // the team exists now
  const std::size_t before = process_thread_count();
  constexpr std::ptrdiff_t kCallers = 3;
  // Two latches hold the callers in place: passed opens when the three have finished their work,
  // and counted keeps them alive until the threads have been counted.
  std::latch passed(kCallers);
  std::latch counted(1);
  std::vector<std::thread> callers;
  for (std::ptrdiff_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Callers 0 and 2 run final passes and caller 1 a phrase pass, so both states are used from
      // new threads.
      const auto mode = i % 2 == 0 ? TranscribeMode::Final : TranscribeMode::Phrase;
      auto r = transcribe(engine(), test_audio(1.0), nullptr, mode);
      EXPECT_TRUE(r) << r.error().text();
      // A reset makes a new state on the calling thread, and that must not add compute threads
      // either.
      EXPECT_TRUE(reset_state_locked(engine(), mode));
      passed.count_down();
      counted.wait();  // a caller that ends would take its team with it
    });
  }
  passed.wait();
  const std::size_t during = process_thread_count();
  counted.count_down();
  for (auto& t : callers) t.join();
  // With three callers waiting, the count may rise by exactly three. A compute team per caller
  // would push it higher.
  EXPECT_EQ(during, before + kCallers);
}

TEST(EngineLanguage, MultilingualModelWithoutLanguageDetectsIt) {
  SttConfig config = default_stt_config();
  config.model_path = korin::testing::synthetic_whisper_model(korin::testing::SyntheticModel::SmallMultilingual);
  config.n_threads = 2;
  auto engine = load_whisper_engine(config);
  ASSERT_TRUE(engine);
  LogCapture capture;
  auto t = transcribe(**engine, test_audio(1.0), nullptr, TranscribeMode::Final);
  const std::string logged = capture.text();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->language, std::nullopt);  // a detected language is never reported
  EXPECT_NE(logged.find("auto-detected language"), std::string::npos) << logged;

  // The same multilingual model with a fixed language: the transcript reports the configured
  // language, and no detection is logged.
  config.language = "de";
  auto german = load_whisper_engine(config);
  ASSERT_TRUE(german);
  LogCapture capture2;
  auto t2 = transcribe(**german, test_audio(1.0), nullptr, TranscribeMode::Final);
  const std::string logged2 = capture2.text();
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->language, "de");
  EXPECT_EQ(logged2.find("auto-detected language"), std::string::npos) << logged2;
}

}  // namespace
}  // namespace korin::stt
