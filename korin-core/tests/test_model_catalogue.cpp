/*
 * Checks the model table and the two ways a name is judged: model_by_name finds a row only for an
 * exact catalogue name, while valid_model_name looks at the form of the name. The consistency test
 * derives each file name and URL again from the row's name, so a mistyped row fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "korin/core/model_catalogue.hpp"

namespace korin {
namespace {

TEST(ModelCatalogue, LooksUpExactNamesOnly) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> file;
  };
  const Case cases[] = {
      {"base.en", "ggml-base.en.bin"},   {"medium", "ggml-medium.bin"},
      {"small.en", "ggml-small.en.bin"}, {"tiny", std::nullopt},
      {"large-v3", std::nullopt},        {"BASE", std::nullopt},
      {"base.en ", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = model_by_name(c.name);
    // This must stop the test on a mismatch, since the next step dereferences `c.file` whenever a
    // row was found.
    ASSERT_EQ(row.has_value(), c.file.has_value()) << c.name;
    if (row) {
      EXPECT_EQ(row->file_name, *c.file);
    }
  }
}

TEST(ModelCatalogue, RowsAreConsistent) {
  ASSERT_EQ(model_catalog().size(), 6u);
  EXPECT_EQ(model_catalog().front().name, "base.en");
  // The row URLs put their own slash after the base, so one at its end would double it.
  EXPECT_FALSE(MODEL_BASE_URL.ends_with("/"));
  for (const auto& row : model_catalog()) {
    EXPECT_EQ(row.file_name, model_file_name(row.name));
    EXPECT_EQ(row.url, std::string(MODEL_BASE_URL) + "/" + std::string(row.file_name));
    // A SHA-256 digest is 32 bytes, hence 64 hex digits, here in lower case only.
    ASSERT_EQ(row.sha256.size(), 64u) << row.name;
    EXPECT_EQ(row.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos) << row.name;
    EXPECT_EQ(row.multilingual, !row.name.ends_with(".en")) << row.name;
    EXPECT_TRUE(valid_model_name(row.name));
  }
}

// Separators, a leading dot, `%`, `?`, blanks and non-ASCII letters are refused; inner dots,
// hyphens and underscores are allowed, as in `large-v3_q5`.
TEST(ModelCatalogue, ModelNamesThatCouldEscapeTheModelsDirectoryAreRefused) {
  const std::pair<std::string_view, bool> cases[] = {
      {"base.en", true}, {"large-v3_q5", true}, {"Tiny2", true},  {"", false},     {".", false},
      {"..", false},     {"../../x", false},    {"a/b", false},   {"a?b", false},  {".hidden", false},
      {"a b", false},    {"a\nb", false},       {"a%2fb", false}, {"a\\b", false}, {"é", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_model_name(name), ok) << name;
}

}  // namespace
}  // namespace korin
