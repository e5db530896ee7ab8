/*
 * Tests the JSON reader: which texts it accepts, the wording and position of its errors, and what
 * a parsed value remembers about its source. Most syntax cases run through outcome(), which folds
 * success and failure into one string so that a single table covers both. The remaining tests look
 * at parsed values directly, then at the helpers that word type and variant errors, and at the
 * UTF-8 check from text.hpp.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "korin/core/json_reader.hpp"
#include "korin/core/text.hpp"

using namespace korin::json;

namespace {

// Success is dumped through nlohmann in compact form, so blanks in the input vanish and numbers
// appear in nlohmann's spelling. The `OK ` and `ERR ` prefixes keep a document from matching an
// error message by chance.
std::string outcome(std::string_view text) {
  auto v = parse(text);
  if (!v) return "ERR " + v.error().text();
  return "OK " + to_nlohmann(*v).dump();
}

struct Case {
  std::string input;
  std::string expected;  // "OK <compact>" or "ERR <message>"
};

}  // namespace

TEST(JsonReader, ParsesOrReportsWithPositions) {
  // The nesting limit lies between these two: 127 open brackets parse, and the 128th is refused
  // where it stands, at column 128, before any closing bracket is read.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Columns count from 1 and name the offending byte; at the end of input they name the last byte
  // read, hence column 0 for empty text. An integer beyond 64 bits turns into a float:
  // 18446744073709551615 stays exact, one more gives 1.8446744073709552e+19. Exponents are uneven:
  // 1e-400 sinks to 0.0, but 1e400 is an error.
  const Case cases[] = {
      {R"({"a":[1,-2,3.5,true,false,null,"x"]})", R"(OK {"a":[1,-2,3.5,true,false,null,"x"]})"},
      {" \t\r\n{} \n", "OK {}"},
      {"18446744073709551615", "OK 18446744073709551615"},
      {"-9223372036854775808", "OK -9223372036854775808"},
      {"18446744073709551616", "OK 1.8446744073709552e+19"},
      {"1e-400", "OK 0.0"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t")", "OK \"é😀/\\b\\f\\n\\r\\t\""},
      {"", "ERR EOF while parsing a value at line 1 column 0"},
      {"{", "ERR EOF while parsing an object at line 1 column 1"},
      {"[1", "ERR EOF while parsing a list at line 1 column 2"},
      {"[1,", "ERR EOF while parsing a value at line 1 column 3"},
      {"\"ab", "ERR EOF while parsing a string at line 1 column 3"},
      {"{\"a\" 1}", "ERR expected `:` at line 1 column 6"},
      {"[1 2]", "ERR expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "ERR expected `,` or `}` at line 1 column 8"},
      {"nul", "ERR EOF while parsing a value at line 1 column 3"},
      {"nulx", "ERR expected ident at line 1 column 4"},
      {"x", "ERR expected value at line 1 column 1"},
      {"[,1]", "ERR expected value at line 1 column 2"},
      {R"("\x")", "ERR invalid escape at line 1 column 3"},
      {R"("\u12g4")", "ERR invalid escape at line 1 column 6"},
      {"01", "ERR invalid number at line 1 column 2"},
      {"1.", "ERR EOF while parsing a value at line 1 column 2"},
      {"1.x", "ERR invalid number at line 1 column 3"},
      {"1e", "ERR EOF while parsing a value at line 1 column 2"},
      {"1e+x", "ERR invalid number at line 1 column 4"},
      {"-", "ERR EOF while parsing a value at line 1 column 1"},
      {"-x", "ERR invalid number at line 1 column 2"},
      {"1e400", "ERR number out of range at line 1 column 5"},
      {"\"a\tb\"", "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "ERR key must be a string at line 1 column 2"},
      {R"("\udc00")", "ERR lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "ERR lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "ERR unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "ERR unexpected end of hex escape at line 1 column 9"},
      {R"("\u12)", "ERR EOF while parsing a string at line 1 column 5"},
      {"[1,]", "ERR trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "ERR trailing comma at line 1 column 8"},
      {"{} x", "ERR trailing characters at line 1 column 4"},
      {"\"\xff\"", "ERR invalid unicode code point at line 1 column 3"},
      {"[\n1,\n  x]", "ERR expected value at line 3 column 3"},
      {deep_ok, "OK " + nlohmann::json::parse(deep_ok).dump()},
      {too_deep, "ERR recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

TEST(JsonReader, KeepsKindsDuplicatesAndPositions) {
  auto v = parse(R"({"a":1,"b":-1,"c":1.0,"a":"last","d":-0})");
  ASSERT_TRUE(v);
  // Both members named `a` are kept, which makes five, and find() gives the later one, "last".
  EXPECT_EQ(v->as_object().size(), 5u);
  EXPECT_EQ(v->find("a")->as_string(), "last");
  EXPECT_EQ(v->find("b")->kind(), Value::Kind::Int);
  EXPECT_EQ(v->find("c")->kind(), Value::Kind::Float);
  EXPECT_EQ(v->find("d")->kind(), Value::Kind::Float);  // negative zero is not an integer
  // The position is where the value starts, not its key: the key `"b"` takes columns 8 to 10, the
  // colon 11, and the minus sign is at 12.
  EXPECT_EQ(v->find("b")->position(), (Position{1, 12}));
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonReader, DescribesValues) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {R"("a\"b\\c\n\u0001é")", R"(string "a\"b\\c\n\u{1}é")"},
      {"null", "unit value"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(describe(*v), want) << text;
  }
}

// Two names are joined by `or`; three become a list after `one of`. unknown_variant puts the same
// wording behind the rejected name.
TEST(JsonReader, NamesExpectedVariants) {
  constexpr std::string_view two[] = {"quick", "enhanced"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(one_of(two), "`quick` or `enhanced`");
  EXPECT_EQ(one_of(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", two).text(), "unknown variant `x`, expected `quick` or `enhanced`");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(elements_in_sequence(2), "2 elements in sequence");
}

TEST(JsonReader, ValidatesUtf8Strictly) {
  // The refused bytes cover a lead byte with nothing after it, an overlong slash, a surrogate, a
  // code point just above U+10FFFF and a continuation byte on its own.
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", true},
      {"é€😀", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},  // overlong, surrogate
      {"\xf4\x90\x80\x80", false},
      {"\x80", false},
  };
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(korin::is_valid_utf8(bytes), ok);
}
