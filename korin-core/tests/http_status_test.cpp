/*
 * Checks that a numeric HTTP status turns into three digits and a reason phrase, with a fixed
 * placeholder for codes that have no phrase, such as 299.
 */
#include "korin/core/http_status.hpp"

#include <gtest/gtest.h>

namespace korin {
namespace {

TEST(HttpStatusText, CodeWithItsReasonPhrase) {
  const std::pair<long, std::string_view> cases[] = {
      {100, "100 Continue"},
      {203, "203 Non Authoritative Information"},
      {308, "308 Permanent Redirect"},
      {418, "418 I'm a teapot"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {42, "042 <unknown status code>"},  // always three digits
  };
  // Streaming the code makes a failure name its row.
  for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text) << code;
}

}  // namespace
}  // namespace korin
