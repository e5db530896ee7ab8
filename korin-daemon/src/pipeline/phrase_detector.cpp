/*
 * Splits a running capture into phrases at the pauses. phrase_vad_main feeds one speech test per
 * tick to PhraseCutter, and each cut makes queue_phrase send what came after cut_offset. However
 * the loop ends, one final cut follows before the queue is closed.
 */
#include "pipeline/phrase_detector.hpp"

#include <optional>

#include "korin/core/log.hpp"
#include "korin/core/stdout_lines.hpp"

namespace korin::daemon {

bool PhraseCutter::on_window(bool speech) {
  if (speech) {
    spoke_ = true;
    quiet_windows_ = 1;
    return false;
  }
  // The count starts at 1 and is compared before it is raised, so after speech the fourth silent
  // window in a row cuts, about 600 ms into the pause. Silence before any speech never cuts.
  const bool cut = spoke_ && quiet_windows_ >= kPhraseQuietWindows;
  ++quiet_windows_;
  if (cut) {
    spoke_ = false;
    quiet_windows_ = 1;
  }
  return cut;
}

bool queue_phrase(const audio::SpeechGate& gate, const PhraseSender& queue, std::uint64_t& cut_offset, bool is_final) {
  audio::Samples16k piece = audio::samples_since_16k(gate, cut_offset);
  if (piece.samples.size() < kMinPhraseSamples) return true;
  // Moved only for a piece long enough to send, so a shorter one is read again with the next cut.
  cut_offset = piece.total;
  if (!queue.send(Phrase{is_final, std::move(piece.samples)})) return false;
  out::evt::phrase_queued();
  return true;
}

void phrase_vad_main(PhraseDetector d) {
  std::optional<audio::Vad> vad;
  if (auto created = audio::Vad::create()) {
    vad.emplace(std::move(*created));
  } else {
    // Without a detector nothing is cut while recording; the final cut still delivers it all.
    log::warn("daemon.phrase", "voice activity detector unavailable; phrases are cut only at the release",
              {{"error", created.error().text()}});
  }
  std::uint64_t cut_offset = 0;
  PhraseCutter cutter;
  while (true) {
    auto msg = d.stop_rx.recv_for(d.tick);
    if (msg || msg.error() == RecvError::Disconnected) break;
    if (!vad) continue;
    // The queue is touched only when a pause is complete; a failed send means nobody takes phrases
    // any more, so cutting ends.
    if (cutter.on_window(audio::speech_in_tail(d.gate, *vad, 150)) &&
        !queue_phrase(d.gate, d.queue, cut_offset, false)) {
      break;
    }
  }
  queue_phrase(d.gate, d.queue, cut_offset, true);
  d.queue = {};  // closes the queue once the phrase worker has taken every phrase
}

}  // namespace korin::daemon
