/*
 * Checks how a list of vocabulary terms becomes the one-sentence prompt that biases the decoder.
 * Terms are cleaned first, those left empty are dropped, and the rest are joined in order until
 * one does not fit the limit. With no term left there is no primer, not an empty one.
 */
#include <gtest/gtest.h>

#include "primer.hpp"

namespace korin::stt {
namespace {

using Terms = std::vector<std::string>;

TEST(VocabularyPrimer, JoinsUsableTermsInOrder) {
  EXPECT_EQ(build_vocabulary_primer({}), std::nullopt);
  EXPECT_EQ(build_vocabulary_primer(Terms{"kubectl", "  Grafana  ", "   "}), "Vocabulary: kubectl, Grafana.");
  // The explicit length keeps the NUL characters, at which a plain literal would end. Once they
  // and the spaces are removed, nothing is left of this term.
  EXPECT_EQ(build_vocabulary_primer(Terms{std::string("\0 \0 ", 4), "ab"}), "Vocabulary: ab.");
  EXPECT_EQ(build_vocabulary_primer(Terms{std::string("No\0de", 5)}), "Vocabulary: Node.");
  EXPECT_EQ(build_vocabulary_primer(Terms{"\u00a0x\u2003"}), "Vocabulary: x.");
}

TEST(VocabularyPrimer, CapsTheJoinedListAt224Characters) {
  // 110 + 2 + 112 = 224 exactly: both kept; one more character of any term does not fit.
  const Terms fits{std::string(110, 'a'), std::string(112, 'b')};
  const std::string joined = std::string(110, 'a') + ", " + std::string(112, 'b');
  EXPECT_EQ(build_vocabulary_primer(fits), "Vocabulary: " + joined + ".");

  Terms over = fits;
  over.push_back("c");  // 224 + 2 + 1 > 224
  over.push_back("");   // skipped terms do not matter
  over.push_back("d");  // later short terms stay out too
  EXPECT_EQ(build_vocabulary_primer(over), "Vocabulary: " + joined + ".");

  // The first term is too long by one and ends the list at once, so "short" is not used either.
  EXPECT_EQ(build_vocabulary_primer(Terms{std::string(225, 'x'), "short"}), std::nullopt);

  std::string two_byte;
  for (int i = 0; i < 224; ++i) two_byte += "\u00e9";  // 224 characters, 448 bytes
  EXPECT_EQ(build_vocabulary_primer(Terms{two_byte}), "Vocabulary: " + two_byte + ".");
  // One more two-byte character makes 225 and does not fit: the limit counts characters, not
  // bytes.
  EXPECT_EQ(build_vocabulary_primer(Terms{two_byte + "\u00e9"}), std::nullopt);
}

}  // namespace
}  // namespace korin::stt
