// The preview state is made at its first use: these check the slot that makes it and the
// engine's passes around it.
#include <gtest/gtest.h>

#include <atomic>

#include "engine.hpp"
#include "korin/stt/engine.hpp"
#include "state_slot.hpp"
#include "stt_test_support.hpp"

namespace korin::stt {
namespace {

using test::test_audio;

// Loads the model without a state, since making the states is the slot's job. The deleter frees
// the context with its last owner. A failed load gives a null pointer, which the tests check
// before going on.
std::shared_ptr<whisper_context> load_context() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  return {whisper_init_from_file_with_params_no_state(test::small_model().c_str(), params), whisper_free};
}

// Takes the place of the real state maker and fails each time. If a call given this function still
// succeeds, it did not try to make a state.
whisper_state* no_state(whisper_context*) { return nullptr; }

// Wherever making a state fails, in the slot, a pass or the load, the caller must see this same
// error.
void expect_init_failure(const PipelineError& error) {
  EXPECT_EQ(error.kind, PipelineErrorKind::Stt);
  EXPECT_EQ(error.stage, "create_state");
  EXPECT_EQ(error.message, "failed to create a new whisper context");
}

TEST(StateSlot, EnsureMakesTheStateOnceAndKeepsIt) {
  const auto ctx = load_context();
  ASSERT_NE(ctx, nullptr);
  Slot slot;
  auto first = slot.ensure(ctx);
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  // The slot records the context together with the state it made from it.
  EXPECT_EQ(slot.context, ctx);
  auto again = slot.ensure(ctx, no_state);  // there already: nothing is made
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST(StateSlot, AFailedMakeIsAnErrorAndLeavesTheSlotAsItWas) {
  const auto ctx = load_context();
  ASSERT_NE(ctx, nullptr);
  Slot slot;
  auto failed = slot.ensure(ctx, no_state);
  ASSERT_FALSE(failed);
  expect_init_failure(failed.error());
  // Neither field is set after a failed make, so the slot still counts as empty and a later ensure
  // starts afresh.
  EXPECT_EQ(slot.state, nullptr);
  EXPECT_EQ(slot.context, nullptr);

  ASSERT_TRUE(slot.ensure(ctx));  // the next use tries again
  whisper_state* kept = slot.state.get();
  auto renewed = slot.renew(ctx, no_state);
  ASSERT_FALSE(renewed);
  expect_init_failure(renewed.error());
  // A failed renew keeps the old state in place, so the slot can still serve passes.
  EXPECT_EQ(slot.state.get(), kept);
  ASSERT_TRUE(slot.renew(ctx));
  EXPECT_NE(slot.state.get(), kept);  // made before the old one went, so never at its address
}

SttConfig small_config() {
  SttConfig config = default_stt_config();
  config.model_path = test::small_model();
  config.n_threads = 2;
  return config;
}

TEST(LazyPreviewState, MadeByTheFirstPreviewOrPhrasePassOnly) {
  auto loaded = load_whisper_engine(small_config());
  ASSERT_TRUE(loaded) << loaded.error().text();
  SttEngine& engine = **loaded;
  // The load makes the final state at once and leaves the preview state for later.
  EXPECT_NE(engine.state_identity(TranscribeMode::Final), nullptr);
  EXPECT_EQ(engine.state_identity(TranscribeMode::Preview), nullptr);

  ASSERT_TRUE(transcribe(engine, test_audio(1.0), nullptr, TranscribeMode::Final));
  ASSERT_TRUE(reset_state_locked(engine, TranscribeMode::Final));
  EXPECT_EQ(engine.state_identity(TranscribeMode::Preview), nullptr);  // final work never makes it

  ASSERT_TRUE(transcribe(engine, test_audio(1.0), nullptr, TranscribeMode::Phrase));
  const void* made = engine.state_identity(TranscribeMode::Preview);
  EXPECT_NE(made, nullptr);
  EXPECT_NE(made, engine.state_identity(TranscribeMode::Final));
  // Phrase and preview passes share one state, so the phrase pass has already made what the
  // preview pass below uses.
  EXPECT_EQ(engine.state_identity(TranscribeMode::Phrase), made);
  ASSERT_TRUE(transcribe(engine, test_audio(1.0), nullptr, TranscribeMode::Preview));
  EXPECT_EQ(engine.state_identity(TranscribeMode::Preview), made);  // made once, then kept
  // The final, phrase and preview passes make three; the reset in between is not a pass.
  EXPECT_EQ(engine.pass_counter(), 3u);
}

// Lets the load's final state through, then fails every state until allowed again.
std::atomic<bool> states_allowed = true;
// The engine calls this whenever it needs a state, so flipping the flag makes later attempts fail
// or succeed on an engine that is already loaded.
whisper_state* state_while_allowed(whisper_context* ctx) {
  return states_allowed ? new_whisper_state(ctx) : nullptr;
}

TEST(LazyPreviewState, AFailureToMakeItIsThePassError) {
  // The flag is global and must be true before the load, because the final state is made there and
  // a failure would end the load.
  states_allowed = true;
  auto loaded = load_whisper_engine(small_config(), state_while_allowed);
  ASSERT_TRUE(loaded) << loaded.error().text();
  SttEngine& engine = **loaded;
  states_allowed = false;

  // Both modes need the missing preview state, and each pass tries to make it and returns that
  // failure as its own error.
  for (TranscribeMode mode : {TranscribeMode::Preview, TranscribeMode::Phrase}) {
    auto pass = transcribe(engine, test_audio(1.0), nullptr, mode);
    ASSERT_FALSE(pass) << mode_name(mode);
    expect_init_failure(pass.error());
  }
  auto phrase = transcribe_phrase(engine, test_audio(1.0), nullptr);  // its retry's reset fails too
  ASSERT_FALSE(phrase);
  expect_init_failure(phrase.error());
  auto native = transcribe_native_preview(engine, test_audio(1.0), nullptr);
  ASSERT_FALSE(native);
  expect_init_failure(native.error());
  EXPECT_EQ(engine.state_identity(TranscribeMode::Preview), nullptr);
  // The final state was made at load time, so this pass needs no new one and works while states
  // are refused.
  ASSERT_TRUE(transcribe(engine, test_audio(1.0), nullptr, TranscribeMode::Final));  // untouched

  states_allowed = true;
  // The failures left the slot empty, so the next pass makes the state without reloading the
  // engine.
  auto recovered = transcribe(engine, test_audio(1.0), nullptr, TranscribeMode::Phrase);
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_NE(engine.state_identity(TranscribeMode::Preview), nullptr);
}

TEST(LazyPreviewState, AFailedFinalStateFailsTheLoad) {
  // The maker fails from its first call, which is the one for the final state. No engine is
  // returned, unlike with a preview state that cannot be made.
  auto loaded = load_whisper_engine(small_config(), no_state);
  ASSERT_FALSE(loaded);
  expect_init_failure(loaded.error());
}

}  // namespace
}  // namespace korin::stt
