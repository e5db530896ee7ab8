// JSON form of the transcript records exchanged with the polishing back-ends.
//
// Readers take a value already read by the JSON reader and accept the object form (members
// by name, any order, unknown members skipped) and the array form (values in field order).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "korin/core/json_reader.hpp"
#include "korin/core/transcript.hpp"

namespace korin {

// {"text":…,"language":…|null,"duration":{"secs":…,"nanos":…}}
nlohmann::ordered_json transcript_to_json(const Transcript& transcript);
std::string write_transcript_json(const Transcript& transcript);  // compact

json::Decoded<TranscriptDuration> read_duration(const json::Value& value);
json::Decoded<Transcript> read_transcript(const json::Value& value);
json::Decoded<PolishOutcome> read_polish_outcome(const json::Value& value);
json::Decoded<PolishedTranscript> read_polished_transcript(const json::Value& value);
// null: none; a non-negative integer: its value; anything else an error.
json::Decoded<std::optional<std::uint64_t>> read_optional_u64(const json::Value& value);

}  // namespace korin
