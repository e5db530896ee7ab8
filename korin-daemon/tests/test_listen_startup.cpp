// The decisions listen start-up makes before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lifecycle/run_listen.hpp"
#include "startup/shared_steps.hpp"
#include "test_recovery_support.hpp"

namespace korin::daemon {
namespace {

using inject::InjectMode;
using polish::BackendKind;

// Matching is case-sensitive, and an unknown or empty id falls back to "casual". "no-polish" is an
// id in its own right, so it must come through unchanged.
TEST(ListenStartup, TemplateIdsAreMatchedExactly) {
  EXPECT_EQ(resolve_polish_template("formal"), "formal");
  EXPECT_EQ(resolve_polish_template("no-polish"), "no-polish");
  EXPECT_EQ(resolve_polish_template("Formal"), "casual");
  EXPECT_EQ(resolve_polish_template(""), "casual");
}

TEST(ListenStartup, FixtureModeNeedsNonEmptyUtf8) {
  EXPECT_EQ(fixture_transcript_from(nullptr), std::nullopt);
  EXPECT_EQ(fixture_transcript_from(""), std::nullopt);
  // Neither byte can occur in UTF-8, so the value is treated as if it were not set.
  EXPECT_EQ(fixture_transcript_from("\xff\xfe"), std::nullopt);
  EXPECT_EQ(fixture_transcript_from(" hello "), " hello ");  // untrimmed
  EXPECT_EQ(fixture_transcript_from("  "), "  ");
}

// The embedded client is needed only with the Embedded back-end, and then when text can be
// polished or translation is on. Polishing is possible unless the template is "no-polish" or
// --no-polish is given without an enhanced key. Resolution concerns the other back-ends and is
// skipped when --no-polish stands without an enhanced key.
TEST(ListenStartup, EmbeddedClientAndBackendResolutionFollowThePolishFlags) {
  struct Case {
    BackendKind backend;
    std::string_view template_id;
    bool no_polish, has_enhanced, translate;
    // The two expected answers. They are never both true, but both are false when --no-polish
    // alone rules out the work.
    bool embedded, resolution;
  };
  const Case cases[] = {
      {BackendKind::Embedded, "casual", false, false, false, true, false},
      {BackendKind::Embedded, "casual", true, false, false, false, false},    // --no-polish alone
      {BackendKind::Embedded, "casual", true, true, false, true, false},      // enhanced key still polishes
      {BackendKind::Embedded, "no-polish", false, false, true, true, false},  // translation needs it
      {BackendKind::Embedded, "no-polish", false, false, false, false, false},
      {BackendKind::Auto, "casual", true, false, false, false, false},
      {BackendKind::Auto, "casual", false, false, false, false, true},
      {BackendKind::Remote, "no-polish", false, false, false, false, true},
      {BackendKind::System, "casual", true, true, false, false, true},
  };
  for (const auto& c : cases) {
    const bool can = polishing_can_happen(c.template_id, c.no_polish, c.has_enhanced);
    EXPECT_EQ(needs_embedded_polisher(c.backend, c.translate, can), c.embedded)
        << polish::debug_name(c.backend) << " " << c.template_id << " no_polish=" << c.no_polish;
    // The template is not among the arguments, which is why the Remote row with "no-polish" still
    // expects its back-end to be resolved.
    EXPECT_EQ(!skips_backend_resolution(c.backend, c.no_polish, c.has_enhanced), c.resolution)
        << polish::debug_name(c.backend) << " no_polish=" << c.no_polish;
  }
}

// Both ends of the range are checked, 1 and 4 inside, 0 and 5 outside, and two cores without
// embedded polishing stay silent.
TEST(ListenStartup, LowCoreWarningOnlyForOneToFourCoresWithEmbeddedPolish) {
  EXPECT_TRUE(warns_low_cores(1, true));
  EXPECT_TRUE(warns_low_cores(4, true));
  EXPECT_FALSE(warns_low_cores(5, true));
  EXPECT_FALSE(warns_low_cores(0, true));
  EXPECT_FALSE(warns_low_cores(2, false));
}

// The base mode serves only an option that is absent. An option with an unknown value falls back
// to the clipboard, not to the base: "keystroke" with quick "bogus" gives ClipboardPaste for quick
// and Keystroke for enhanced. Case is ignored, as "KEYSTROKE" shows, but spaces are not trimmed,
// so " keystroke" counts as unknown.
TEST(ListenStartup, InjectModesFallBackPerOption) {
  struct Case {
    std::string base;
    std::optional<std::string> quick, enhanced;
    InjectMode want_quick, want_enhanced;
  };
  const Case cases[] = {
      {"clipboard", std::nullopt, std::nullopt, InjectMode::ClipboardPaste, InjectMode::ClipboardPaste},
      {"KEYSTROKE", std::nullopt, std::nullopt, InjectMode::Keystroke, InjectMode::Keystroke},
      {"keystroke", "copy", std::nullopt, InjectMode::ClipboardOnly, InjectMode::Keystroke},
      {"keystroke", "bogus", std::nullopt, InjectMode::ClipboardPaste, InjectMode::Keystroke},
      {"bogus", std::nullopt, "ax", InjectMode::ClipboardPaste, InjectMode::Accessibility},
      {"keystroke", "paste", " keystroke", InjectMode::ClipboardPaste, InjectMode::ClipboardPaste},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Fallbacks print to stderr, so the output is captured and dropped here to keep the test log
    // readable; the wording is checked once after the loop.
    auto modes = resolve_startup_inject_modes(c.base, c.quick, c.enhanced);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(modes.quick, c.want_quick) << c.base;
    EXPECT_EQ(modes.enhanced, c.want_enhanced) << c.base;
  }
  ::testing::internal::CaptureStderr();
  resolve_startup_inject_modes("keystroke", "bogus", std::nullopt);
  // The whole of stderr is compared, so the valid base and the absent enhanced option must print
  // nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "unknown --inject-mode-quick 'bogus', falling back to clipboard\n");
}

// The activation mode picks the verb, "hold" or "tap", and the limit is printed in seconds as
// given.
TEST(ListenStartup, BannerNamesTheActivationAndTheBinding) {
  EXPECT_EQ(listening_banner(ActivationMode::HoldToTalk, HotkeySpec::single(LegacyKey::F8), 300),
            "korin-daemon listening — hold Single(F8) to dictate (max 300s per session). Ctrl-C to exit.");
  EXPECT_EQ(listening_banner(ActivationMode::TapToToggle, HotkeySpec::single(LegacyKey::RightAlt), 7),
            "korin-daemon listening — tap Single(RightAlt) to dictate (max 7s per session). Ctrl-C to exit.");
}

// Only existence is tested, so a directory passes as well. The link's target is never created, and
// existence is judged by following the link, so the link itself does not count. A path below a
// regular file is reported as not found like any other missing one.
TEST(StartupSteps, EmbeddedModelFileMustExist) {
  test::TempDir tmp;
  const auto file = tmp.path() / "model.gguf";
  const auto dangling = tmp.path() / "dangling.gguf";
  { std::ofstream(file) << "gguf"; }
  std::filesystem::create_symlink(tmp.path() / "gone.gguf", dangling);
  struct Case {
    std::filesystem::path path;
    bool found;
  };
  const Case cases[] = {{file, true},
                        {tmp.path(), true},
                        {tmp.path() / "missing.gguf", false},
                        {dangling, false},
                        {file / "below-a-file", false}};
  for (const auto& c : cases) {
    // The last argument says whether --no-polish would be a way on, and so whether the message
    // offers it.
    auto got = embedded_model_file("any-id", c.path, true);
    ASSERT_EQ(got.has_value(), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(*got, c.path);
    } else {
      EXPECT_EQ(got.error().text(), "embedded polish model not found at " + c.path.string() +
                                        "\nto go on without it: run with --no-polish, or use a chat server with "
                                        "--polish-backend auto, bundled, system or remote");
    }
  }
  // Where polishing is not all that needs the model, --no-polish is no way on.
  auto got = embedded_model_file("any-id", tmp.path() / "missing.gguf", false);
  ASSERT_FALSE(got);
  // The chain has a single entry: the advice is part of the message itself, after a line break,
  // and not a separate cause.
  EXPECT_EQ(got.error().chain(),
            std::vector<std::string>{"embedded polish model not found at " + (tmp.path() / "missing.gguf").string() +
                                     "\nto go on without it: use a chat server with "
                                     "--polish-backend auto, bundled, system or remote"});
}

// After a back-end that cannot start: --no-polish where it would do, and the back-ends that do
// not need what the failed one needs (auto and bundled need the same bundled server).
TEST(StartupSteps, AFailedBackEndIsFollowedByTheWaysOn) {
  struct Case {
    BackendKind failed;
    // When true, the advice opens with --no-polish and then names the other back-ends; when false,
    // only the back-ends are offered.
    bool no_polish_would_do;
    std::string_view way_on;
  } cases[] = {
      {BackendKind::Embedded, true,
       "to go on without it: run with --no-polish, or use a chat server with --polish-backend auto, bundled, system "
       "or remote"},
      {BackendKind::Auto, true,
       "to go on without it: run with --no-polish, or use --polish-backend system, remote or embedded"},
      {BackendKind::Bundled, false, "to go on without it: use --polish-backend system, remote or embedded"},
      {BackendKind::System, true,
       "to go on without it: run with --no-polish, or use --polish-backend auto, bundled, remote or embedded"},
      {BackendKind::Remote, false, "to go on without it: use --polish-backend auto, bundled, system or embedded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(way_on_without(c.failed, c.no_polish_would_do), c.way_on);
    // The line follows the outermost message; the causes stay below it.
    const Error error = with_way_on(Error("cause").context("outer"), c.failed, c.no_polish_would_do);
    // With "cause" wrapped in "outer", the chain keeps two entries and the advice is joined to the
    // first.
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"outer\n" + std::string(c.way_on), "cause"}));
  }
}

// The endpoint is passed through as given, while the host is a fixed local address that does not
// follow from it. No binary is named, and the server gets 30 seconds to become ready.
TEST(StartupSteps, BackendRequestUsesThePrivateServerAddress) {
  auto config = bundled_ollama_config("http://h:1", BackendKind::System);
  EXPECT_EQ(config.endpoint, "http://h:1");
  EXPECT_EQ(config.host, "127.0.0.1:11435");
  EXPECT_EQ(config.binary, std::nullopt);
  EXPECT_EQ(config.ready_timeout, std::chrono::seconds(30));
  EXPECT_EQ(config.kind, BackendKind::System);
}

// Each wrapper puts its own prefix before the full display text, so the failed step and its detail
// stay readable in the outermost message.
TEST(ListenStartup, PolishStepErrorsWrapTheDisplayText) {
  auto e = PipelineError::polish("resolve_system", "nobody home");
  EXPECT_EQ(polish_backend_error(e).text(), "polish backend: polish error in `resolve_system`: nobody home");
  EXPECT_EQ(embedded_warmup_error(e).text(), "embedded polish warmup: polish error in `resolve_system`: nobody home");
}

}  // namespace
}  // namespace korin::daemon
