// Where a dictation run gets its polisher: a fresh chat client, or the shared warm one.
#include <gtest/gtest.h>

#include "pipeline/run_polisher.hpp"

namespace korin::daemon {
namespace {

// Building succeeds with nothing listening at the address; the refused connection shows up only
// when polish is called, as an error of the polish_request stage.
TEST(BuildPolisher, DefaultBuildsTheChatClientLabelledWithTheModel) {
  auto built = build_polisher("http://127.0.0.1:9", "m-run", "prompt", std::chrono::seconds(1));
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->label, "m-run");
  auto r = built->polisher->polish(Transcript{"hello", std::nullopt, {}}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "polish_request");
  EXPECT_TRUE(r.error().message.starts_with("connection refused: ")) << r.error().message;
}

// Comparing the pointers shows that the warm polisher is handed on and not rebuilt. The label
// comes from the wrapper given in, qwen, and not from the model name m the client was built with.
TEST(RequireWarmPolisher, SharesTheHandleOrNamesItsAbsence) {
  auto missing = require_warm_polisher(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "embedded polish backend was selected but no warmed polisher is available");
  auto chat = build_polisher("http://127.0.0.1:9", "m", "p", std::chrono::seconds(1));
  ASSERT_TRUE(chat);
  auto warm = require_warm_polisher(LabeledPolisher{chat->polisher, "qwen"});
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->polisher, chat->polisher);
  EXPECT_EQ(warm->label, "qwen");
}

}  // namespace
}  // namespace korin::daemon
