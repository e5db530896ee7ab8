/*
 * Loads engines from a small synthetic model and from broken copies of it, checking the error
 * stage and message, the logged event and the engine's initial values. Most failure tests build
 * their files in a scratch directory that goes away with the test. Log tests end the capture right
 * after the load, before they assert, so that a failed assertion's own output is not swallowed by
 * it.
 */
#include <gtest/gtest.h>
#include <whisper.h>

#include <cstring>
#include <fstream>

#include "korin/stt/engine.hpp"
#include "parallelism.hpp"
#include "stt_test_support.hpp"

namespace korin::stt {
namespace {

using test::LogCapture;
using test::ScratchDir;
namespace fs = std::filesystem;

SttConfig config_for(fs::path model) {
  SttConfig c = default_stt_config();
  c.model_path = std::move(model);
  // A fixed count keeps the tests independent of the host's CPUs; the fresh-engine test expects
  // this 2 again.
  c.n_threads = 2;
  return c;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  // Binary mode here and in write_file keeps the model's bytes exact.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WhisperLibrary, IsLinked) {
  const char* info = whisper_print_system_info();
  ASSERT_NE(info, nullptr);
  EXPECT_NE(std::string_view(info).find("CPU"), std::string_view::npos) << info;
}

TEST(EngineLoad, MissingModelFailsBeforeTheLibraryAndLogsNothing) {
  ScratchDir dir;
  // The link itself exists but its target does not, which must count as a missing model too.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  const fs::path cases[] = {dir.path() / "absent.bin", dir.path() / "dangling",
                            fs::path(dir.path().string() + std::string("/a\0b", 4))};
  for (const fs::path& path : cases) {
    LogCapture capture;
    auto engine = load_whisper_engine(config_for(path));
    const std::string logged = capture.text();
    ASSERT_FALSE(engine) << path;
    EXPECT_EQ(engine.error().kind, PipelineErrorKind::Stt);
    EXPECT_EQ(engine.error().stage, "model_missing");
    EXPECT_EQ(engine.error().message, "model not found at " + path.string() + " — run `korin init`");
    EXPECT_EQ(logged, "");
  }
}

TEST(EngineLoad, PathThatIsNotUtf8) {
  ScratchDir dir;
  // The byte 0xff cannot occur in UTF-8. The content is a good model, so the name alone is what
  // makes the load fail.
  const fs::path path = dir.path() / "model-\xff.bin";
  fs::copy_file(test::small_model(), path);
  auto engine = load_whisper_engine(config_for(path));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().stage, "model_path_utf8");
  EXPECT_EQ(engine.error().message, "model path is not valid UTF-8");
}

TEST(EngineLoad, UnusableModelFilesFailWithModelLoad) {
  ScratchDir dir;
  const std::string model = read_file(test::small_model());
  // Guards the cuts below: a tiny fixture could end up being cut somewhere other than in its
  // tensors.
  ASSERT_GT(model.size(), 1'000'000u);
  fs::create_directory(dir.path() / "a-directory");
  write_file(dir.path() / "empty.bin", "");
  // Replaces the first four bytes and leaves the rest of the model intact.
  write_file(dir.path() / "bad-magic.bin", "GGUF" + model.substr(4));
  write_file(dir.path() / "magic-only.bin", model.substr(0, 4));
  write_file(dir.path() / "cut-in-tensors.bin", model.substr(0, model.size() / 2));
  // One byte too few and, in the next case, three too many: the file must end exactly where its
  // last tensor does.
  write_file(dir.path() / "last-tensor-short.bin", model.substr(0, model.size() - 1));
  write_file(dir.path() / "trailing-bytes.bin", model + "xyz");
  fs::copy_file(korin::testing::synthetic_whisper_model(korin::testing::SyntheticModel::SmallHeaderOnly),
                dir.path() / "header-only.bin");
  for (const char* name : {"a-directory", "empty.bin", "bad-magic.bin", "magic-only.bin", "cut-in-tensors.bin",
                           "last-tensor-short.bin", "trailing-bytes.bin", "header-only.bin"}) {
    auto engine = load_whisper_engine(config_for(dir.path() / name));
    ASSERT_FALSE(engine) << name;
    // Each kind of damage must give the same stage and message, so the name tells which file
    // failed.
    EXPECT_EQ(engine.error().stage, "model_load") << name;
    EXPECT_EQ(engine.error().message, "failed to create a new whisper context") << name;
  }
}

TEST(EngineLoad, LoadsTheSyntheticModelAndLogsOneEvent) {
  SttConfig config = config_for(test::small_model());
  config.n_threads = 3;
  // The blank term still counts among the three vocabulary terms of the event but is left out of
  // the primer, and the configuration keeps the terms untrimmed.
  config.vocabulary = {"kubectl", "  Grafana  ", "   "};
  LogCapture capture("info");
  auto engine = load_whisper_engine(config);
  const std::string logged = capture.text();
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_EQ((*engine)->primer(), "Vocabulary: kubectl, Grafana.");
  EXPECT_EQ((*engine)->generation(), 1u);
  EXPECT_EQ((*engine)->pass_counter(), 0u);
  EXPECT_EQ((*engine)->config().vocabulary, config.vocabulary);
  // Final passes have a decoding state of their own, while preview and phrase passes share one.
  EXPECT_NE((*engine)->state_identity(TranscribeMode::Final), (*engine)->state_identity(TranscribeMode::Preview));
  EXPECT_EQ((*engine)->state_identity(TranscribeMode::Preview), (*engine)->state_identity(TranscribeMode::Phrase));

  const std::string expected = fmt::format(
      " INFO stt: whisper engine loaded n_threads=3 host_parallelism={} language=auto vocabulary_terms=3 "
      "vocabulary_primed=true\n",
      available_parallelism().value_or(0));
  // Compares the end of the line only, leaving whatever the logger puts before the level
  // unchecked; the newline count then shows that nothing else was logged.
  EXPECT_TRUE(logged.ends_with(expected)) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

TEST(EngineLoad, EventShowsTheConfiguredLanguageAndAnUnprimedVocabulary) {
  SttConfig config = config_for(test::small_model());
  config.language = "de";
  LogCapture capture("info");
  auto engine = load_stt_engine(config);
  const std::string logged = capture.text();
  ASSERT_TRUE(engine);
  // An empty vocabulary gives no primer at all, not an empty string.
  EXPECT_EQ((*engine)->primer(), std::nullopt);
  EXPECT_NE(logged.find("language=de vocabulary_terms=0 vocabulary_primed=false\n"), std::string::npos) << logged;
}

TEST(EngineLoad, FreshEngineSharesNothingWithTheFirst) {
  auto first = load_whisper_engine(config_for(test::small_model()));
  ASSERT_TRUE(first);
  auto second = (*first)->load_fresh();
  ASSERT_TRUE(second);
  // The cast brings both pointers to the base type, so the comparison is between engine objects.
  EXPECT_NE(second->get(), static_cast<Transcriber*>(first->get()));
  EXPECT_EQ((*second)->config().model_path, (*first)->config().model_path);
  EXPECT_EQ((*second)->config().n_threads, 2u);
}

// The recovery ladder's reload reads the file again: one damaged since the first load must
// fail like any other unusable model, not end the process inside the library.
TEST(EngineLoad, FreshEngineFromAFileDamagedSinceTheFirstLoadFailsWithModelLoad) {
  ScratchDir dir;
  const fs::path path = dir.path() / "model.bin";
  fs::copy_file(test::small_model(), path);
  auto first = load_whisper_engine(config_for(path));
  ASSERT_TRUE(first);
  std::string model = read_file(path);
  const std::int32_t bad_ftype = 99;
  // Skips the 4-byte magic and ten 4-byte header fields, so the write lands at offset 44. The file
  // keeps its length, which leaves the header value as the sole damage.
  std::memcpy(model.data() + 4 + 10 * 4, &bad_ftype, sizeof bad_ftype);
  write_file(path, model);
  // The first engine is still alive here and loaded well, so the failure comes from reading the
  // changed file again.
  auto second = (*first)->load_fresh();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().stage, "model_load");
  EXPECT_EQ(second.error().message, "failed to create a new whisper context");
}

TEST(EngineDefaults, ModelPathAndThreads) {
  // Without a base directory the default path is relative to the working directory; with one, the
  // same tail is put under it.
  EXPECT_EQ(default_model_path_in(std::nullopt), fs::path("./korin/models/ggml-base.en.bin"));
  EXPECT_EQ(default_model_path_in(fs::path("/c")), fs::path("/c/korin/models/ggml-base.en.bin"));
  const SttConfig c = default_stt_config();
  EXPECT_TRUE(c.vocabulary.empty());
  EXPECT_EQ(c.language, std::nullopt);
  // Computed from the host's CPU count, so the expectation holds on any machine.
  EXPECT_EQ(c.n_threads, default_thread_count(available_parallelism()));
}

}  // namespace
}  // namespace korin::stt
