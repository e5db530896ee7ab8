// The vocabulary primer handed to Whisper as the initial prompt of every pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korin::stt {

// The joined list of usable terms is at most this many characters.
inline constexpr std::size_t kPrimerMaxChars = 224;

// "Vocabulary: a, b." from the usable terms in order (NULs removed, trimmed, empty ones
// skipped); stops at the first term that would overflow the limit. None when nothing fits.
std::optional<std::string> build_vocabulary_primer(const std::vector<std::string>& vocabulary);

}  // namespace korin::stt
