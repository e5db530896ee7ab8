/*
 * Checks how a whisper model name becomes a file path, a language and a loaded engine, and how
 * load failures are reported. The fixture points XDG_CACHE_HOME at a fresh temporary directory, so
 * each fixture test sees just the model files it puts there. Loading tests run load_whisper_model
 * inside capture_log, then check both the result and the log text. Some pass their own LoadJob in
 * place of the real load, to see whether it runs or to make it throw.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../../tests/fixtures/whisper_model.hpp"
#include "korin/core/log.hpp"
#include "runtime/runtime.hpp"
#include "stt/model_loading.hpp"

namespace korin::daemon {
namespace {

namespace fs = std::filesystem;

// A private XDG_CACHE_HOME with an empty models directory; the old value comes back after.
class ModelsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korin-models-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so root_ can be set from tmpl only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // empty optional means the variable was unset, which TearDown restores differently from an
    // empty value.
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_ = old;
    ::setenv("XDG_CACHE_HOME", root_.c_str(), 1);
    models_ = root_ / "korin" / "models";
    fs::create_directories(models_);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    fs::remove_all(root_);
  }

  std::string capture_log(const std::function<void()>& body) {
    // Logging is on only around the body, and its lines are read back from stdout.
    log::set_filter("info");
    ::testing::internal::CaptureStdout();
    body();
    std::string out = ::testing::internal::GetCapturedStdout();
    log::set_filter("off");
    return out;
  }

  fs::path root_, models_;
  std::optional<std::string> saved_;
  Runtime runtime_{1};
};

TEST_F(ModelsDir, ModelFileIsNamedAfterTheModel) {
  EXPECT_EQ(whisper_model_file("base.en"), models_ / "ggml-base.en.bin");
  EXPECT_EQ(whisper_model_file("my-own"), models_ / "ggml-my-own.bin");
}

// A ".en" suffix beats the argument: "base.en" with "de" gives "en". Otherwise an empty argument
// or "auto" gives no language, and other values pass through unchanged. Both matches are
// case-sensitive, so "AUTO" and "small.EN" get no special handling.
TEST(ModelLanguage, FollowsTheModelNameThenTheArgument) {
  struct Case {
    const char* model;
    const char* language;
    std::optional<std::string> expected;
  } cases[] = {
      {"base.en", "de", "en"},     {"base.en", "", "en"},     {"small", "auto", std::nullopt},
      {"small", "", std::nullopt}, {"small", "AUTO", "AUTO"}, {"medium", "de", "de"},
      {"en", "fr", "fr"},  // two characters never end in ".en"
      {"small.EN", "fr", "fr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_model_language(c.model, c.language), c.expected) << c.model << " / " << c.language;
  }
}

TEST_F(ModelsDir, MissingModelFailsBeforeAnyLoad) {
  bool job_ran = false;
  LoadJob job = [&](auto, auto, auto) -> PipelineResult<SharedEngine> {
    job_ran = true;
    return SharedEngine();
  };
  Result<SharedEngine> r;
  const std::string logged = capture_log([&] { r = load_whisper_model(runtime_, "small", "", {}, job); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "model not found at " + (models_ / "ggml-small.bin").string() + " — run `korin init --model small` first");
  EXPECT_FALSE(job_ran);
  // The missing file is reported before even the "loading whisper model" line is logged.
  EXPECT_EQ(logged, "");
}

TEST_F(ModelsDir, LoadsThroughTheBlockingPoolWithTheLanguageRule) {
  // The link name supplies the ".en" suffix, so "de" below must still resolve to "en".
  fs::create_symlink(korin::testing::synthetic_whisper_model(korin::testing::SyntheticModel::Small),
                     models_ / "ggml-tiny.en.bin");
  Result<SharedEngine> r;
  const std::string logged = capture_log([&] {
    r = load_whisper_model(runtime_, "tiny.en", "de", {"Grafana", "kubectl"});
  });
  ASSERT_TRUE(r) << format_error_report(r.error());
  const stt::SttConfig& config = (*r)->config();
  EXPECT_EQ(config.model_path, models_ / "ggml-tiny.en.bin");
  EXPECT_EQ(config.language, "en");
  EXPECT_EQ(config.vocabulary, (std::vector<std::string>{"Grafana", "kubectl"}));
  EXPECT_EQ(config.n_threads, stt::default_stt_config().n_threads);

  const auto loading =
      logged.find(" INFO korin_daemon: loading whisper model from " + (models_ / "ggml-tiny.en.bin").string() + "\n");
  const auto engine = logged.find(" INFO stt: whisper engine loaded ");
  const auto loaded = logged.find(" INFO korin_daemon: model loaded load_ms=");
  // These must stop the test before the order checks: npos is the largest value, so a missing last
  // line would otherwise pass as coming last.
  ASSERT_NE(loading, std::string::npos) << logged;
  ASSERT_NE(engine, std::string::npos) << logged;
  ASSERT_NE(loaded, std::string::npos) << logged;
  EXPECT_LT(loading, engine);
  EXPECT_LT(engine, loaded);
  EXPECT_NE(logged.find("language=en vocabulary_terms=2 vocabulary_primed=true"), std::string::npos) << logged;
}

TEST_F(ModelsDir, EngineErrorsAndPanicsBecomeDaemonErrors) {
  // The file exists, so the load gets past the missing-model check and fails in the engine.
  std::ofstream(models_ / "ggml-broken.bin") << "not a model";
  Result<SharedEngine> r;
  std::string logged = capture_log([&] { r = load_whisper_model(runtime_, "broken", "", {}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().chain(),
      (std::vector<std::string>{"stt error in `model_load`: failed to create a new whisper context\nthe model file " +
                                (models_ / "ggml-broken.bin").string() +
                                " cannot be loaded: fetch it again with `korin init --model broken`"}));
  EXPECT_NE(logged.find("loading whisper model from"), std::string::npos);
  EXPECT_EQ(logged.find("model loaded"), std::string::npos);

  // An exception from the job must come back as an error whose chain ends with its message, not
  // escape to the caller.
  LoadJob panics = [](auto, auto, auto) -> PipelineResult<SharedEngine> { throw std::runtime_error("boom"); };
  logged = capture_log([&] { r = load_whisper_model(runtime_, "broken", "", {}, panics); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"whisper load task panicked", "boom"}));
  EXPECT_EQ(logged.find("model loaded"), std::string::npos);
}

}  // namespace
}  // namespace korin::daemon
