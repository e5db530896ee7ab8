// Requests and replies as both programs see them: what the client writes must decode to the
// same request in the daemon, and reply texts stay byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "korin/protocol/reply.hpp"
#include "korin/protocol/request.hpp"
#include "korin/protocol/status.hpp"

namespace korin::protocol {
namespace {

constexpr std::string_view kOk = R"({"ok":true})";

TEST(Protocol, DecodesMembersOfEachOperation) {
  // Members may come in any order: op is last here. The id that is not given decodes to an empty
  // string.
  auto req = parse_request(R"({"value":"Paste","which":"enhanced","op":"set_inject_mode"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (Request{RequestOp::SetInjectMode, korin::HotkeyKind::Enhanced, "Paste", ""}));
  // A request may also be an array with the operation first and its members by position, so "abc"
  // lands in id.
  req = parse_request(R"(["retry_recovery","abc"])");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->op, RequestOp::RetryRecovery);
  EXPECT_EQ(req->id, "abc");
  // A hotkey kind may also be spelled as an object with one key and a null value: {"quick":null}
  // reads the same as "quick".
  req = parse_request(R"({"op":"press","which":{"quick":null}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->which, korin::HotkeyKind::Quick);
}

TEST(Protocol, RepliesEscapeAsJsonRequires) {
  EXPECT_EQ(write_error_reply("a\"b\\c\n\t\x01/é"), R"({"error":"a\"b\\c\n\t\u0001/é"})");
  EXPECT_EQ(write_ok_reply(), kOk);
  StatusReply s;
  s.settings.enhanced_hotkey = "Ctrl+Alt+D";
  s.settings.no_polish = true;
  auto text = write_status_reply(s);
  // Fields left at their defaults are still written: a zero pid, a zero uptime and an empty
  // hotkey.
  EXPECT_TRUE(
      text.starts_with(R"({"running":true,"pid":0,"uptime_secs":0,"hotkey":"","enhanced_hotkey":"Ctrl+Alt+D",)"));
  EXPECT_TRUE(text.ends_with(R"("no_polish":true})"));
}

// The status text clients and scripts read: every member, in this order, byte for byte.
TEST(Protocol, StatusReplyIsWrittenMemberByMemberInOrder) {
  StatusReply s;
  s.pid = 4242;
  s.uptime_secs = 17;
  s.settings.hotkey = "F8";
  s.settings.model = "base.en";
  s.settings.language = "auto";
  s.settings.translate = true;
  s.settings.inject_mode_quick = "clipboard";
  s.settings.inject_mode_enhanced = "keystroke";
  s.settings.polish_backend = "bundled";
  s.settings.polish_endpoint = "http://127.0.0.1:11435";
  s.settings.polish_model = "qwen3:4b";
  s.settings.polish_template = "casual";
  // One line of JSON, split over adjacent literals. The enhanced hotkey is never set above, so it
  // must show up as null in its usual place, and no_polish as its default false.
  EXPECT_EQ(write_status_reply(s),
            R"({"running":true,"pid":4242,"uptime_secs":17,"hotkey":"F8","enhanced_hotkey":null,"model":"base.en",)"
            R"("language":"auto","translate":true,"inject_mode_quick":"clipboard","inject_mode_enhanced":"keystroke",)"
            R"("polish_backend":"bundled","polish_endpoint":"http://127.0.0.1:11435","polish_model":"qwen3:4b",)"
            R"("polish_template":"casual","no_polish":false})");
}

TEST(Protocol, ReplyFieldShowsStringsBareAndOtherValuesAsJson) {
  // One member per JSON type. A string loses its quotes, the others come back as compact JSON, and
  // "zz", which is not in the reply, gives "?".
  auto reply = nlohmann::json::parse(R"({"s":"F8","n":null,"b":true,"i":42,"a":[1,"x"],"o":{"k":1}})");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"s", "F8"}, {"n", "null"}, {"b", "true"}, {"i", "42"}, {"a", R"([1,"x"])"}, {"o", R"({"k":1})"}, {"zz", "?"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(reply_field(reply, key), want) << key;
  // A reply that is not an object has no members to find, so it gives "?" as well instead of
  // throwing.
  EXPECT_EQ(reply_field(nlohmann::json("text"), "s"), "?");
}

// What the client reads is what the daemon wrote, member by member.
TEST(Protocol, StatusReaderFindsEveryWrittenMember) {
  StatusReply s{.pid = 7, .uptime_secs = 3, .settings = {}};
  s.settings = {.hotkey = "F8",
                .enhanced_hotkey = std::nullopt,
                .model = "small",
                .language = "de",
                .translate = true,
                .inject_mode_quick = "clipboard",
                .inject_mode_enhanced = "keystroke",
                .polish_backend = "embedded",
                .polish_endpoint = "http://e",
                .polish_model = "m",
                .polish_template = "casual",
                .no_polish = false};
  // Parsing into plain json sorts the keys, so this test finds members by name and says nothing
  // about their order; the byte-for-byte test above holds that.
  const auto reply = nlohmann::json::parse(write_status_reply(s));
  using F = StatusField;
  const std::pair<F, std::string_view> cases[] = {
      {F::Pid, "7"},
      {F::UptimeSecs, "3"},
      {F::Hotkey, "F8"},
      {F::EnhancedHotkey, "null"},
      {F::Model, "small"},
      {F::Language, "de"},
      {F::Translate, "true"},
      {F::InjectModeQuick, "clipboard"},
      {F::InjectModeEnhanced, "keystroke"},
      {F::PolishBackend, "embedded"},
      {F::PolishEndpoint, "http://e"},
      {F::PolishModel, "m"},
      {F::PolishTemplate, "casual"},
      {F::NoPolish, "false"},
  };
  // "running" and one member per field, nothing else.
  EXPECT_EQ(reply.size(), std::size(cases) + 1);
  // Writer and reader both go through status_key, so a misspelled key would still pass here. The
  // spelling is held by the literal text in the test above.
  for (const auto& [field, want] : cases) EXPECT_EQ(status_field_text(reply, field), want) << status_key(field);
  // An error reply carries no status members, so the reader falls back to "?".
  EXPECT_EQ(status_field_text(nlohmann::json::parse(R"({"error":"x"})"), F::Pid), "?");
}

// Only the members an operation takes are written, keys sorted; the daemon reads back the same
// request.
TEST(Protocol, WrittenRequestsDecodeToThemselves) {
  using HK = korin::HotkeyKind;
  // The status row sets a kind, a value and an id that its line must not contain. The
  // set_inject_mode row has a quote in its value to cover escaping on the way out and back.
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
    // Comparing whole requests would fail for the status row, whose "ignored" texts are not
    // written and so cannot come back. Comparing the operation and then writing the decoded
    // request again covers just the members that travel.
    EXPECT_EQ(back->op, request.op) << line;
    EXPECT_EQ(write_request(*back), line);
  }
}

TEST(Protocol, RequestTextThatIsNotUtf8IsRefused) {
  // The byte 0xff cannot occur in UTF-8, and the JSON library throws when asked to write it as a
  // string. The result is cast away because only the exception matters.
  EXPECT_THROW((void)write_request({RequestOp::SetInjectMode, korin::HotkeyKind::Quick, "\xff"}),
               nlohmann::json::type_error);
}

TEST(Protocol, ReadsSuccessAndErrorFromAnyReply) {
  struct Case {
    std::string_view reply;
    bool ok;
    std::optional<std::string> error;
  };
  // The two readers are independent: ok counts only when it is the JSON value true, so "yes" is
  // not enough, and error only when it is a string, so 5 gives none. A reply with both yields
  // both, and an array, a bare string or null yields neither.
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
    // Each case text must itself be valid JSON, as parse throws on anything else before the
    // readers are reached.
    auto reply = nlohmann::json::parse(c.reply);
    EXPECT_EQ(is_ok_reply(reply), c.ok) << c.reply;
    EXPECT_EQ(reply_error(reply), c.error) << c.reply;
  }
}

}  // namespace
}  // namespace korin::protocol
