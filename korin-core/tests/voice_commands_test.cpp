#include "korin/core/voice_commands.hpp"

#include <gtest/gtest.h>

namespace korin {
namespace {

struct Case {
  std::string input;
  std::string output;
};

class ApplyVoiceCommands : public testing::TestWithParam<Case> {};

TEST_P(ApplyVoiceCommands, RewritesSpokenPunctuation) {
  EXPECT_EQ(apply_voice_commands(GetParam().input), GetParam().output) << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplyVoiceCommands,
    testing::Values(
        Case{"", ""}, Case{"nothing to see here", "nothing to see here"}, Case{"hello comma world", "hello, world"},
        Case{"Hello Comma", "Hello,"}, Case{"HELLO COMMA", "HELLO,"},
        // never inside a word
        Case{"commas", "commas"}, Case{"recomma", "recomma"}, Case{"comma's", "comma's"}, Case{"comma5", "comma5"},
        Case{"5comma", "5comma"}, Case{"écomma", "écomma"},
        Case{"comma\u00b2", "comma\u00b2"},  // a superscript digit is a number, so a word character
        Case{"the period ended", "the. ended"},
        // only one plain space before the punctuation goes
        Case{"hello  comma", "hello ,"}, Case{"hello\tcomma", "hello\t,"}, Case{"hello\u00a0comma", "hello\u00a0,"},
        // line breaks swallow one space on each side
        Case{"hello new line world", "hello\nworld"}, Case{"hello new line  world", "hello\n world"},
        Case{"new line new line", "\n\n"}, Case{"new paragraph", "\n\n"},
        Case{"end new paragraph start", "end\n\nstart"}, Case{"new line at start", "\nat start"},
        Case{"new  line", "new  line"}, Case{"newline", "newline"}, Case{"comma comma", ",,"}, Case{"full stop.", ".."},
        Case{"comma!", ",!"}, Case{"what question mark", "what?"}, Case{"wow exclamation mark", "wow!"},
        Case{"wow exclamation point", "wow!"}, Case{"done full stop", "done."},
        // the typographic apostrophe is a boundary, the ASCII one is not
        Case{"it\u2019comma", "it\u2019,"}, Case{"it'comma", "it'comma"}, Case{"(comma)", "(,)"},
        Case{"x, comma", "x,,"},
        // invalid UTF-8 is copied through and counts as a boundary
        Case{"\xff"
             "comma",
             "\xff,"}));

TEST(VoiceCommandTable, OrderPrefersLongerPhrases) {
  ASSERT_EQ(VOICE_COMMANDS.size(), 8u);
  EXPECT_EQ(VOICE_COMMANDS[0].phrase, "new paragraph");
  EXPECT_EQ(VOICE_COMMANDS[1].phrase, "new line");
  EXPECT_EQ(VOICE_COMMANDS[7].phrase, "comma");
}

}  // namespace
}  // namespace korin
