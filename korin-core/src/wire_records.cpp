/*
 * Writes transcripts as JSON and reads transcripts, durations and polish outcomes back from parsed
 * values. The readers nest: a polished transcript holds a transcript, which holds a duration, and
 * each of these records gets its fields through `members` before converting them in the order
 * listed. The first failure ends the read and is passed up, so with several bad fields the
 * earliest one decides the error.
 */
#include "korin/core/wire_records.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>
#include <vector>

namespace korin {

namespace {

using json::Decoded;
using json::Value;

auto fail(json::DecodeError e) { return std::unexpected(std::move(e)); }

// An Int is refused as a bad value of the right type; kinds other than UInt and Int are reported
// as a wrong type.
Decoded<std::uint64_t> read_u64(const Value& v) {
  if (v.kind() == Value::Kind::UInt) return v.as_uint();
  if (v.kind() == Value::Kind::Int) return fail(json::invalid_value(json::describe(v), "u64"));
  return fail(json::invalid_type(v, "u64"));
}

Decoded<std::uint32_t> read_u32(const Value& v) {
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would become 0,
  // but is reported as a bad value.
  if (v.kind() == Value::Kind::UInt && v.as_uint() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.as_uint());
  if (v.kind() == Value::Kind::UInt || v.kind() == Value::Kind::Int)
    return fail(json::invalid_value(json::describe(v), "u32"));
  return fail(json::invalid_type(v, "u32"));
}

Decoded<std::string> read_string(const Value& v) {
  if (v.is_string()) return v.as_string();
  return fail(json::invalid_type(v, "a string"));
}

Decoded<std::optional<std::string>> read_optional_string(const Value* v) {
  // A missing member and an explicit null both read as no value.
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = read_string(*v);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The members of a record, by name from an object or by position from an array; `optional`
// fields may be missing from an object. Gives the values in field order (null when missing).
Decoded<std::vector<const Value*>> members(const Value& v, std::string_view record,
                                           std::initializer_list<std::string_view> fields,
                                           std::string_view optional = {}) {
  // The pointers refer to values held by `v`, which must outlive the result.
  std::vector<const Value*> out;
  if (v.is_object()) {
    for (auto name : fields) {
      const Value* m = v.find(name);
      // Members of the object that are not in `fields` are never looked at, so unknown names cause
      // no error.
      if (!m && name != optional) return fail(json::missing_field(name));
      out.push_back(m);
    }
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // By position even the optional field must be present, though it may be null. An array of
      // two items read as a Transcript fails at i = 2 with length 2, expecting 3 elements.
      if (i >= items.size()) {
        // The duration record names no element count, the derived records do.
        return fail(json::invalid_length(i, record == "Duration"
                                                ? std::string("struct Duration")
                                                : fmt::format("struct {} with {} elements", record, fields.size())));
      }
      out.push_back(&items[i]);
    }
    if (items.size() > fields.size()) return fail(json::invalid_length(items.size(), "fewer elements in array"));
    return out;
  }
  return fail(json::invalid_type(v, fmt::format("struct {}", record)));
}

}  // namespace

nlohmann::ordered_json transcript_to_json(const Transcript& t) {
  nlohmann::ordered_json j;
  j["text"] = t.text;
  // A missing language is written as null and not left out; `read_optional_string` turns it back
  // into no value.
  j["language"] = t.language ? nlohmann::ordered_json(*t.language) : nullptr;
  j["duration"] = nlohmann::ordered_json{{"secs", t.duration.secs}, {"nanos", t.duration.nanos}};
  return j;
}

std::string write_transcript_json(const Transcript& t) {
  // An indent of -1 keeps the text on one line. The replace handler writes U+FFFD for invalid
  // UTF-8, where the default handler would throw.
  return transcript_to_json(t).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Decoded<TranscriptDuration> read_duration(const Value& v) {
  auto m = members(v, "Duration", {"secs", "nanos"});
  if (!m) return fail(m.error());
  // Both fields are required, so neither pointer can be null here.
  auto secs = read_u64(*(*m)[0]);
  if (!secs) return fail(secs.error());
  auto nanos = read_u32(*(*m)[1]);
  if (!nanos) return fail(nanos.error());
  // Whole seconds in `nanos` move over to `secs`: 1 s and 2500000000 ns carry 2 and give 3 s and
  // 500000000 ns.
  const std::uint64_t carry = *nanos / 1'000'000'000u;
  // Compared by subtraction, because the sum itself would wrap round before it could be tested.
  if (*secs > std::numeric_limits<std::uint64_t>::max() - carry) return fail({"overflow deserializing Duration", {}});
  return TranscriptDuration{*secs + carry, static_cast<std::uint32_t>(*nanos % 1'000'000'000u)};
}

Decoded<Transcript> read_transcript(const Value& v) {
  auto m = members(v, "Transcript", {"text", "language", "duration"}, "language");
  if (!m) return fail(m.error());
  auto text = read_string(*(*m)[0]);
  if (!text) return fail(text.error());
  // Passed as a pointer, since `members` gives null when an object has no `language`.
  auto language = read_optional_string((*m)[1]);
  if (!language) return fail(language.error());
  auto duration = read_duration(*(*m)[2]);
  if (!duration) return fail(duration.error());
  return Transcript{std::move(*text), std::move(*language), *duration};
}

// Takes the outcome as a bare string or as an object whose single key is the name and whose value
// is null.
Decoded<PolishOutcome> read_polish_outcome(const Value& v) {
  auto by_name = [](std::string_view name) -> Decoded<PolishOutcome> {
    if (auto outcome = polish_outcome_from_wire(name)) return *outcome;
    return fail(json::unknown_variant(name, kPolishOutcomeNames));
  };
  if (v.is_string()) return by_name(v.as_string());
  if (v.is_object()) {
    const auto& ms = v.as_object();
    if (ms.size() != 1) return fail(json::invalid_value("map", "map with a single key"));
    // The key is judged before its value, so an unknown name is reported even when the value is
    // wrong as well.
    auto outcome = by_name(ms[0].first);
    if (!outcome) return outcome;
    if (!ms[0].second.is_null()) return fail(json::invalid_type(ms[0].second, "unit"));
    return outcome;
  }
  return fail(json::invalid_type(v, "string or map"));
}

Decoded<PolishedTranscript> read_polished_transcript(const Value& v) {
  auto m = members(v, "PolishedTranscript", {"raw", "polished", "outcome"});
  if (!m) return fail(m.error());
  auto raw = read_transcript(*(*m)[0]);
  if (!raw) return fail(raw.error());
  auto polished = read_string(*(*m)[1]);
  if (!polished) return fail(polished.error());
  auto outcome = read_polish_outcome(*(*m)[2]);
  if (!outcome) return fail(outcome.error());
  return PolishedTranscript{std::move(*raw), std::move(*polished), *outcome};
}

// Takes a reference, so unlike `read_optional_string` it covers null but leaves a missing member
// to the caller.
Decoded<std::optional<std::uint64_t>> read_optional_u64(const Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto n = read_u64(v);
  if (!n) return fail(n.error());
  return std::optional<std::uint64_t>(*n);
}

}  // namespace korin
