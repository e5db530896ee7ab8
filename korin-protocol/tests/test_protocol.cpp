// Requests and replies as both programs see them: what the client writes must decode to the
// same request in the daemon, and reply texts stay byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "korin/protocol/reply.hpp"
#include "korin/protocol/request.hpp"

namespace korin::protocol {
namespace {

constexpr std::string_view kOk = R"({"ok":true})";

TEST(Protocol, DecodesMembersOfEachOperation) {
  auto req = parse_request(R"({"value":"Paste","which":"enhanced","op":"set_inject_mode"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (Request{RequestOp::SetInjectMode, korin::HotkeyKind::Enhanced, "Paste", ""}));
  req = parse_request(R"(["retry_recovery","abc"])");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->op, RequestOp::RetryRecovery);
  EXPECT_EQ(req->id, "abc");
  req = parse_request(R"({"op":"press","which":{"quick":null}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->which, korin::HotkeyKind::Quick);
}

TEST(Protocol, RepliesEscapeAsJsonRequires) {
  EXPECT_EQ(write_error_reply("a\"b\\c\n\t\x01/é"), R"({"error":"a\"b\\c\n\t\u0001/é"})");
  EXPECT_EQ(write_ok_reply(), kOk);
  StatusReply s;
  s.enhanced_hotkey = "Ctrl+Alt+D";
  s.no_polish = true;
  auto text = write_status_reply(s);
  EXPECT_TRUE(
      text.starts_with(R"({"running":true,"pid":0,"uptime_secs":0,"hotkey":"","enhanced_hotkey":"Ctrl+Alt+D",)"));
  EXPECT_TRUE(text.ends_with(R"("no_polish":true})"));
}

// The status text clients and scripts read: every member, in this order, byte for byte.
TEST(Protocol, StatusReplyIsWrittenMemberByMemberInOrder) {
  StatusReply s;
  s.pid = 4242;
  s.uptime_secs = 17;
  s.hotkey = "F8";
  s.model = "base.en";
  s.language = "auto";
  s.translate = true;
  s.inject_mode_quick = "clipboard";
  s.inject_mode_enhanced = "keystroke";
  s.polish_backend = "bundled";
  s.polish_endpoint = "http://127.0.0.1:11435";
  s.polish_model = "qwen3:4b";
  s.polish_template = "casual";
  EXPECT_EQ(write_status_reply(s),
            R"({"running":true,"pid":4242,"uptime_secs":17,"hotkey":"F8","enhanced_hotkey":null,"model":"base.en",)"
            R"("language":"auto","translate":true,"inject_mode_quick":"clipboard","inject_mode_enhanced":"keystroke",)"
            R"("polish_backend":"bundled","polish_endpoint":"http://127.0.0.1:11435","polish_model":"qwen3:4b",)"
            R"("polish_template":"casual","no_polish":false})");
}

// Only the members an operation takes are written, keys sorted; the daemon reads back the same
// request.
TEST(Protocol, WrittenRequestsDecodeToThemselves) {
  using HK = korin::HotkeyKind;
  const std::pair<Request, std::string_view> cases[] = {
      {{RequestOp::Ping}, R"({"op":"ping"})"},
      {{RequestOp::Status, HK::Enhanced, "ignored", "ignored"}, R"({"op":"status"})"},
      {{RequestOp::Shutdown}, R"({"op":"shutdown"})"},
      {{RequestOp::Press, HK::Quick}, R"({"op":"press","which":"quick"})"},
      {{RequestOp::Release, HK::Enhanced}, R"({"op":"release","which":"enhanced"})"},
      {{RequestOp::SetInjectMode, HK::Enhanced, "we\"ird"},
       R"({"op":"set_inject_mode","value":"we\"ird","which":"enhanced"})"},
      {{RequestOp::Stop}, R"({"op":"stop"})"},
      {{RequestOp::RetryRecovery, HK::Quick, "", "a.krec"}, R"({"id":"a.krec","op":"retry_recovery"})"},
  };
  for (const auto& [request, line] : cases) {
    EXPECT_EQ(write_request(request), line);
    auto back = parse_request(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->op, request.op) << line;
    EXPECT_EQ(write_request(*back), line);
  }
}

TEST(Protocol, RequestTextThatIsNotUtf8IsRefused) {
  EXPECT_THROW((void)write_request({RequestOp::SetInjectMode, korin::HotkeyKind::Quick, "\xff"}),
               nlohmann::json::type_error);
}

TEST(Protocol, ReadsSuccessAndErrorFromAnyReply) {
  struct Case {
    std::string_view reply;
    bool ok;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"ok":true})", true, std::nullopt},
      {R"({"ok":false})", false, std::nullopt},
      {R"({"ok":"yes"})", false, std::nullopt},
      {R"({"error":"no"})", false, "no"},
      {R"({"error":5})", false, std::nullopt},
      {R"({"ok":true,"error":"both"})", true, "both"},
      {R"([true])", false, std::nullopt},
      {R"("error")", false, std::nullopt},
      {"null", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = nlohmann::json::parse(c.reply);
    EXPECT_EQ(is_ok_reply(reply), c.ok) << c.reply;
    EXPECT_EQ(reply_error(reply), c.error) << c.reply;
  }
}

}  // namespace
}  // namespace korin::protocol
