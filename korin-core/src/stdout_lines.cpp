/*
 * Formats the program's tagged standard output lines: events, audio levels, timings and
 * transcripts. Each function builds a payload and passes it to tagged_line, which puts the tag's
 * prefix and a space in front and hands the result to line(). That call escapes continuation
 * lines, appends the newline and writes under the output lock, so payloads can be passed in raw.
 */
#include "korin/core/stdout_lines.hpp"

#include <fmt/format.h>

namespace korin::out {

// Builds the text without writing it, which lets format_telemetry_line reuse the prefix rule. An
// empty rest still leaves the space after the prefix.
std::string tagged(LineTag tag, std::string_view rest) {
  std::string whole(prefix(tag));
  whole.push_back(' ');
  whole.append(rest);
  return whole;
}

void tagged_line(LineTag tag, std::string_view rest) { line(tagged(tag, rest)); }

namespace evt {

namespace {

void event(std::string_view what) { tagged_line(LineTag::Event, what); }

}  // namespace

void recording() { event("recording"); }
void idle() { event("idle"); }
void pipeline_settled() { event("pipeline-settled"); }
void recovery_available(std::string_view id) { event(fmt::format("recovery-available id={}", id)); }
// Same event name as the overload above; the samples field appears only when the caller supplies a
// count.
void recovery_available(std::string_view id, std::uint64_t samples) {
  event(fmt::format("recovery-available id={} samples={}", id, samples));
}
void recovery_retrying(std::string_view id, std::uint64_t samples) {
  event(fmt::format("recovery-retrying id={} samples={}", id, samples));
}
void recovery_cleared(std::string_view id) { event(fmt::format("recovery-cleared id={}", id)); }
void max_duration_autostop() { event("max-duration-autostop"); }
void vad_autostop() { event("vad-autostop"); }
void preview_ok(std::uint64_t samples) { event(fmt::format("preview-ok samples={}", samples)); }
void preview_degraded(std::uint64_t samples) { event(fmt::format("preview-degraded samples={}", samples)); }
void phrase_queued() { event("phrase-queued"); }
void phrase_transcribing() { event("phrase-transcribing"); }
void phrase_failed() { event("phrase-failed"); }
void phrase_skipped() { event("phrase-skipped"); }
void phrase_preserved_clipboard() { event("phrase-preserved-clipboard"); }
void phrase_pasted() { event("phrase-pasted"); }
void fixture_done() { event("fixture-done"); }

}  // namespace evt

// Four fixed decimals: a peak of 0.5 prints as peak=0.5000.
void level(float peak, float rms) { tagged_line(LineTag::Level, fmt::format("peak={:.4f} rms={:.4f}", peak, rms)); }
void partial(std::string_view text) { tagged_line(LineTag::Partial, text); }

void dictation_timing(const DictationTiming& t) {
  tagged_line(LineTag::Timing,
              fmt::format("stage=dictation hotkey={} audio_ms={} stt_ms={} polish_ms={} total_ms={} samples={}",
                          label(t.hotkey), t.audio_ms, t.stt_ms, t.polish_ms, t.total_ms, t.samples));
}
// Keeps the field names and order of dictation_timing, with aborted=true after the hotkey and zero
// for each measure, so one field layout covers both cases.
void aborted_dictation_timing(HotkeyKind hotkey) {
  tagged_line(LineTag::Timing,
              fmt::format("stage=dictation hotkey={} aborted=true audio_ms=0 stt_ms=0 polish_ms=0 total_ms=0 samples=0",
                          label(hotkey)));
}
// Only the audio and total times are measured values here. The zeros for stt_ms, polish_ms and
// samples are fixed text, so they must not be read as measurements.
void streaming_dictation_timing(HotkeyKind hotkey, std::uint64_t audio_ms, std::uint64_t total_ms) {
  tagged_line(LineTag::Timing,
              fmt::format("stage=dictation hotkey={} streaming=true audio_ms={} stt_ms=0 polish_ms=0 total_ms={} "
                          "samples=0",
                          label(hotkey), audio_ms, total_ms));
}
void inject_timing(std::uint64_t ms) { tagged_line(LineTag::Timing, fmt::format("stage=inject ms={}", ms)); }

// A transcript may hold several lines: the tag stands on the first alone, and line() puts a
// backslash before a later line that would otherwise look like a line of its own.
void raw_transcript(std::string_view text) { tagged_line(LineTag::Raw, text); }
void translated_transcript(std::string_view text) { tagged_line(LineTag::Translated, text); }
void translate_failed(std::string_view reason) { tagged_line(LineTag::TranslateFailed, reason); }
void polish_failed(std::string_view reason) { tagged_line(LineTag::PolishFailed, reason); }
void final_transcript(std::string_view text) { tagged_line(LineTag::Final, text); }

}  // namespace korin::out
