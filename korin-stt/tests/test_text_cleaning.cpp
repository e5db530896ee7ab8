#include <gtest/gtest.h>

#include "text_cleaning.hpp"

namespace korin::stt {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(TranscriptCleaning, RemovesNonSpeechMarkersAndCollapsesSpace) {
  const Case cases[] = {
      {"[BLANK_AUDIO]", ""},
      {"  [BLANK_AUDIO]  ", ""},
      {"hello (music playing softly) world", "hello world"},
      {"(MUSIC)", ""},
      {"(Applause) thanks", "thanks"},
      {"[ laughter ] ok", "ok"},
      {"(laughs) stays", "(laughs) stays"},  // only the first letters of "laughter"
      {"(Laughter and cheering)", ""},
      {"(Noise outside)", ""},
      {"(INAUDIBLE)", ""},
      {"[silence]", ""},
      {"(AB) x", "x"},           // capitals only
      {"(A.B.) x", "(A.B.) x"},  // full stops are not marker characters
      {"[   ] x", "x"},
      {"() x", "x"},
      {"say (unclosed text", "say (unclosed text"},
      {"say [unclosed (music)", "say [unclosed (music)"},  // the opener without closer swallows the rest
      // A group ends at the first ')', inner openers included: "music (loud" is one content.
      {"(music (loud) after", "after"},
      {"(a (b) c)", "(a (b) c)"},
      {"a (not a marker) b", "a (not a marker) b"},
      {"x [music] y", "x y"},
      {"one\u00a0\u2003two\t\nthree", "one two three"},
      {" \u3000 ", ""},
      {"caf\u00e9 (\u00c9T\u00c9)", "caf\u00e9 (\u00c9T\u00c9)"},  // non-ASCII capitals are content
  };
  for (const Case& c : cases) EXPECT_EQ(clean_transcript_text(c.input), c.expected) << "input: " << c.input;
}

TEST(TranscriptCleaning, Utf8IsJudgedOnTheWholeText) {
  const std::string euro = "\xe2\x82\xac";
  // A segment boundary inside the character: each half is invalid, the join is valid.
  EXPECT_FALSE(is_valid_utf8(euro.substr(0, 1)));
  EXPECT_FALSE(is_valid_utf8(euro.substr(1)));
  EXPECT_TRUE(is_valid_utf8(euro.substr(0, 1) + euro.substr(1)));
  const char* invalid[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "ab\x80"};
  for (const char* s : invalid) EXPECT_FALSE(is_valid_utf8(s)) << s;
  EXPECT_TRUE(is_valid_utf8("plain \xf0\x9f\x8e\xa4 text"));
}

}  // namespace
}  // namespace korin::stt
