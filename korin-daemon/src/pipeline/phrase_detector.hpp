// Phrase detection for streaming sessions: korin-phrase-vad watches the capture for pauses
// and cuts what was said since the previous cut into a phrase for the phrase worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "korin/audio/speech_gate.hpp"
#include "korin/core/channel.hpp"
#include "pipeline/level_meter.hpp"

namespace korin::daemon {

// One message of the phrase queue: 16 kHz mono samples since the previous cut.
struct Phrase {
  bool is_final = false;  // the cut made when the recording ended
  std::vector<float> samples;
};
using PhraseSender = Sender<Phrase>;
using PhraseReceiver = Receiver<Phrase>;

inline constexpr std::chrono::milliseconds kPhraseTick{150};
inline constexpr std::uint32_t kPhraseQuietWindows = 4;  // silent windows after speech that make a cut
inline constexpr std::size_t kMinPhraseSamples = 4000;   // 0.25 s

// When to cut, from one speech test per window.
class PhraseCutter {
 public:
  // True when this window completes a pause after speech; the cutter is then reset.
  bool on_window(bool speech);

 private:
  bool spoke_ = false;
  std::uint32_t quiet_windows_ = 1;
};

struct PhraseDetector {
  audio::SpeechGate gate;  // its own gate over the session's capture
  Receiver<StopMessage> stop_rx;
  PhraseSender queue;
  std::chrono::milliseconds tick = kPhraseTick;  // tests shorten it
};

// Cuts everything after `cut_offset` into a phrase and queues it. A piece under 4000 samples
// is not sent and stays the start of the next phrase. False when the phrase worker is gone.
bool queue_phrase(const audio::SpeechGate& gate, const PhraseSender& queue, std::uint64_t& cut_offset, bool is_final);

// The thread body of korin-phrase-vad: cuts until stopped, then makes the final cut and
// closes the queue.
void phrase_vad_main(PhraseDetector detector);

}  // namespace korin::daemon
