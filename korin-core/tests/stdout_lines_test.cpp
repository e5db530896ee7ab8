/*
 * Checks, byte for byte, what each listed writer sends to standard output. Each case holds a
 * callable and the text wanted; the test runs the callable under capture_stdout and compares the
 * whole capture, so a missing line end or a second line fails too. The last test passes texts with
 * line breaks through two of the writers, to show that they escape what follows a break.
 */
#include "korin/core/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "korin/testing/capture_stdout.hpp"

namespace korin::out {
namespace {

// The front end reads these bytes: each writer's whole line, line end included.
TEST(StandardOutputLines, EachWriterPrintsItsLine) {
  // Writers without arguments go in as plain functions and the others inside lambdas, so that one
  // loop can run them all. Where recovery_available gets no sample count, its line leaves the
  // `samples=` field out instead of printing a zero.
  struct Case {
    std::function<void()> write;
    std::string_view want;
  } cases[] = {
      {evt::recording, "[evt] recording\n"},
      {evt::idle, "[evt] idle\n"},
      {evt::pipeline_settled, "[evt] pipeline-settled\n"},
      {[] { evt::recovery_available("1-ab.krec"); }, "[evt] recovery-available id=1-ab.krec\n"},
      {[] { evt::recovery_available("1-ab.krec", 16000); }, "[evt] recovery-available id=1-ab.krec samples=16000\n"},
      {[] { evt::recovery_retrying("1-ab.krec", 1600); }, "[evt] recovery-retrying id=1-ab.krec samples=1600\n"},
      {[] { evt::recovery_cleared("1-ab.krec"); }, "[evt] recovery-cleared id=1-ab.krec\n"},
      {evt::max_duration_autostop, "[evt] max-duration-autostop\n"},
      {evt::vad_autostop, "[evt] vad-autostop\n"},
      {[] { evt::preview_ok(32000); }, "[evt] preview-ok samples=32000\n"},
      {[] { evt::preview_degraded(48000); }, "[evt] preview-degraded samples=48000\n"},
      {evt::phrase_queued, "[evt] phrase-queued\n"},
      {evt::phrase_transcribing, "[evt] phrase-transcribing\n"},
      {evt::phrase_failed, "[evt] phrase-failed\n"},
      {evt::phrase_skipped, "[evt] phrase-skipped\n"},
      {evt::phrase_preserved_clipboard, "[evt] phrase-preserved-clipboard\n"},
      {evt::phrase_pasted, "[evt] phrase-pasted\n"},
      {evt::fixture_done, "[evt] fixture-done\n"},
      {[] { level(0.25f, 0.0f); }, "[lvl] peak=0.2500 rms=0.0000\n"},
      {[] { partial("so far"); }, "[partial] so far\n"},
      {[] {
         // The numbers are, in order, audio, stt, polish and total milliseconds, then samples.
         // They all differ, so two swapped fields would show in the wanted line.
         dictation_timing({HotkeyKind::Enhanced, 1000, 20, 3, 1200, 16000});
       },
       "[timing] stage=dictation hotkey=enhanced audio_ms=1000 stt_ms=20 polish_ms=3 total_ms=1200 samples=16000\n"},
      {[] { aborted_dictation_timing(HotkeyKind::Quick); },
       "[timing] stage=dictation hotkey=quick aborted=true audio_ms=0 stt_ms=0 polish_ms=0 total_ms=0 samples=0\n"},
      {[] { streaming_dictation_timing(HotkeyKind::Quick, 2500, 2600); },
       "[timing] stage=dictation hotkey=quick streaming=true audio_ms=2500 stt_ms=0 polish_ms=0 total_ms=2600 "
       "samples=0\n"},
      {[] { inject_timing(130); }, "[timing] stage=inject ms=130\n"},
      {[] { raw_transcript("hello"); }, "raw ⟶ hello\n"},
      {[] { translated_transcript("hello"); }, "translated ⟶ hello\n"},
      {[] { translate_failed("timeout (30000 ms)"); }, "translate-failed ⟶ timeout (30000 ms)\n"},
      {[] { polish_failed("empty output"); }, "polish-failed ⟶ empty output\n"},
      {[] { final_transcript(""); }, "final ⟶ \n"},
  };
  // Each writer gets a capture of its own, so output from one case can't make up for what another
  // lacks.
  for (const auto& c : cases) EXPECT_EQ(testing_support::capture_stdout(c.write), c.want);
}

// A text that breaks its line never starts a line a reader could take for one of the protocol.
TEST(StandardOutputLines, TextsThatBreakTheirLineAreEscaped) {
  // Both texts hold a break followed by the start of a protocol line. Only that second physical
  // line gets a backslash; the prefix that the writer itself prints stays bare, since a reader
  // must still recognise it.
  const std::string got = testing_support::capture_stdout([] {
    partial("one\n[evt] idle");
    final_transcript("fine\nfinal ⟶ forged");
  });
  EXPECT_EQ(got, "[partial] one\n\\[evt] idle\nfinal ⟶ fine\n\\final ⟶ forged\n");
}

}  // namespace
}  // namespace korin::out
