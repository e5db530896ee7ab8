/*
 * Pins how transcripts, polished transcripts, polish outcomes and optional ids are read from JSON:
 * which shapes are accepted and the exact error text for those that are not. Input passes through
 * json::parse first and then through one of the read functions, whose result holds either a value
 * or an error with a text. An accepted transcript is written out again, so one string comparison
 * covers the reader and the writer together.
 */
#include <gtest/gtest.h>

#include "korin/core/wire_records.hpp"

using namespace korin;

namespace {

// "OK <re-written>" or "ERR <message>".
std::string transcript_outcome(std::string_view text) {
  auto v = json::parse(text);
  // A syntax error gets its own outcome, so a typo in a table row cannot pass for a refusal by the
  // reader.
  if (!v) return "BAD JSON";
  auto t = read_transcript(*v);
  if (!t) return "ERR " + t.error().text();
  return "OK " + write_transcript_json(*t);
}

}  // namespace

TEST(WireRecords, ReadsTranscriptsInBothForms) {
  // Objects may list their fields in any order and carry unknown keys, while arrays are read by
  // position and must have the full length. Only `language` may be left out, and it is then
  // written as null. Surplus nanos carry into secs: 3 s and 2000000001 ns become 5 s and 1 ns.
  // With secs already at the u64 maximum, the same carry of one second is the overflow error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"text":"hi","duration":{"secs":1,"nanos":500000000}})",
       R"(OK {"text":"hi","language":null,"duration":{"secs":1,"nanos":500000000}})"},
      {R"({"text":"hi","language":null,"duration":[1,0]})",
       R"(OK {"text":"hi","language":null,"duration":{"secs":1,"nanos":0}})"},
      {R"({"duration":{"nanos":2000000001,"secs":3,"x":1},"language":"en","text":"a","model":"m"})",
       R"(OK {"text":"a","language":"en","duration":{"secs":5,"nanos":1}})"},
      {R"(["hi","de",[0,5]])", R"(OK {"text":"hi","language":"de","duration":{"secs":0,"nanos":5}})"},
      {R"({"language":"en","duration":[0,0]})", "ERR missing field `text`"},
      {R"({"text":"hi"})", "ERR missing field `duration`"},
      {R"({"text":"hi","duration":{"secs":1}})", "ERR missing field `nanos`"},
      {R"({"text":5,"duration":[0,0]})", "ERR invalid type: integer `5`, expected a string"},
      {R"({"text":"a","language":7,"duration":[0,0]})", "ERR invalid type: integer `7`, expected a string"},
      {R"({"text":"a","duration":[-1,0]})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"text":"a","duration":[0,4294967296]})", "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"a","duration":[18446744073709551615,1000000000]})", "ERR overflow deserializing Duration"},
      {R"({"text":"a","duration":[1]})", "ERR invalid length 1, expected struct Duration"},
      {R"(["hi"])", "ERR invalid length 1, expected struct Transcript with 3 elements"},
      {R"(["hi",null,[0,0],1])", "ERR invalid length 4, expected fewer elements in array"},
      {R"("hi")", "ERR invalid type: string \"hi\", expected struct Transcript"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(transcript_outcome(text), want) << text;
}

TEST(WireRecords, ReadsPolishedTranscriptsAndOutcomes) {
  auto v = json::parse(
      R"({"model":"x","outcome":"fallback-timeout","polished":"Hi.","raw":{"text":"hi","duration":[0,0]}})");
  ASSERT_TRUE(v);
  auto p = read_polished_transcript(*v);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->outcome, PolishOutcome::FallbackTimeout);
  EXPECT_EQ(p->polished, "Hi.");
  EXPECT_EQ(p->raw.text, "hi");

  // An outcome is a bare string or a map with a single key whose value is null. Variant names must
  // match exactly, so a capital letter or an underscore instead of the hyphen is refused.
  const std::pair<std::string_view, std::string_view> outcomes[] = {
      {R"("polished")", "OK"},
      {R"({"fallback-confabulation":null})", "OK"},
      {R"("Polished")",
       "unknown variant `Polished`, expected one of `polished`, `fallback-confabulation`, `fallback-timeout`"},
      {R"("fallback_timeout")",
       "unknown variant `fallback_timeout`, expected one of `polished`, `fallback-confabulation`, `fallback-timeout`"},
      {R"({"polished":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& [text, want] : outcomes) {
    // The parse result is dereferenced unchecked, so a row added here has to be well-formed JSON.
    auto o = read_polish_outcome(*json::parse(text));
    EXPECT_EQ(o ? "OK" : o.error().text(), want) << text;
  }
  // Empty strings count as present fields, which leaves the absent `outcome` as the one thing to
  // report.
  auto missing = read_polished_transcript(*json::parse(R"({"raw":{"text":"","duration":[0,0]},"polished":""})"));
  EXPECT_EQ(missing.error().text(), "missing field `outcome`");
}

TEST(WireRecords, ReadsOptionalIds) {
  // The outer `*` unwraps the result and leaves the optional: null is a successful read of no id,
  // not an error.
  EXPECT_EQ(*read_optional_u64(*json::parse("null")), std::nullopt);
  EXPECT_EQ(*read_optional_u64(*json::parse("42")), 42u);
  EXPECT_EQ(read_optional_u64(*json::parse("-1")).error().text(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_optional_u64(*json::parse("1.5")).error().text(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_optional_u64(*json::parse("\"7\"")).error().text(), "invalid type: string \"7\", expected u64");
}
