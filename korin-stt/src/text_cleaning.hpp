// Turning Whisper's joined segment texts into a transcript's text.
#pragma once

#include <string>
#include <string_view>

#include "korin/core/utf8.hpp"

namespace korin::stt {


// Drops bracketed non-speech groups such as "[BLANK_AUDIO]" or "(music playing)".
std::string remove_non_speech_markers(std::string_view text);

// Every run of Unicode white space becomes one space; none at either end.
std::string collapse_white_space(std::string_view text);

// remove_non_speech_markers, then collapse_white_space. Expects valid UTF-8.
std::string clean_transcript_text(std::string_view text);

}  // namespace korin::stt
