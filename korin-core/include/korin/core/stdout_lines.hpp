// The machine-readable lines of the daemon's standard output, one writer each: its structural
// events, the capture level, the live preview, the timing summaries and the transcript lines
// (the telemetry records are telemetry.hpp's). Each line begins with its prefix from the one
// table in stdout.hpp and goes out whole, in one locked write, its continuation lines escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/stdout.hpp"

namespace korin::out {

// `prefix(tag)`, a blank and `rest`: a line of that kind, without its line end.
std::string tagged(LineTag tag, std::string_view rest);
// Writes tagged(tag, rest) as one line.
void tagged_line(LineTag tag, std::string_view rest);

// The "[evt]" lines; `id` names a recovery record by its file name, `samples` counts samples.
namespace evt {
void recording();
void idle();
void pipeline_settled();
void recovery_available(std::string_view id);
// A record found at start-up, with its length.
void recovery_available(std::string_view id, std::uint64_t samples);
void recovery_retrying(std::string_view id, std::uint64_t samples);
void recovery_cleared(std::string_view id);
void max_duration_autostop();
void vad_autostop();
void preview_ok(std::uint64_t samples);
void preview_degraded(std::uint64_t samples);
void phrase_queued();
void phrase_transcribing();
void phrase_failed();
void phrase_skipped();
void phrase_preserved_clipboard();
void phrase_pasted();
void fixture_done();
}  // namespace evt

// "[lvl]": the latest window's peak and RMS level, four decimals each.
void level(float peak, float rms);
// "[partial]": the live preview's text so far.
void partial(std::string_view text);

// The numbers of a dictation run's "[timing] stage=dictation" summary.
struct DictationTiming {
  HotkeyKind hotkey = HotkeyKind::Quick;
  std::uint64_t audio_ms = 0;
  std::uint64_t stt_ms = 0;
  std::uint64_t polish_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t samples = 0;
};
void dictation_timing(const DictationTiming& timing);
// The summary of a run or session that ended early: every number 0.
void aborted_dictation_timing(HotkeyKind hotkey);
void streaming_dictation_timing(HotkeyKind hotkey, std::uint64_t audio_ms, std::uint64_t total_ms);
void inject_timing(std::uint64_t ms);

// The transcript lines: a run's raw, translated and final text, and why a stage fell back.
void raw_transcript(std::string_view text);
void translated_transcript(std::string_view text);
void translate_failed(std::string_view reason);
void polish_failed(std::string_view reason);
void final_transcript(std::string_view text);

}  // namespace korin::out
