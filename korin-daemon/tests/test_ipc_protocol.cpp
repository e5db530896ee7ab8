// The wire protocol as one table of request line -> reply line, run in-process and over a
// real socket.
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_ipc_support.hpp"

using namespace korin::daemon;
using namespace korin::daemon::testing;

namespace {

constexpr std::string_view kOk = R"({"ok":true})";
constexpr std::string_view kNoReply = "";
// The shape is thirteen digits, a dash, 32 hex digits and the suffix. The retry_recovery row with
// this id is answered with ok, while the row whose id holds a line break and further text is
// refused as invalid.
const std::string kValidId = "1700000000000-0123456789abcdef0123456789abcdef.krec";

// Replies are compared as whole strings, so the order of the keys counts as well as their values.
// The pid is our own because the server runs inside the test process, and an uptime of 0 holds
// only if the row is answered within the first second. The status row stands before the
// set_inject_mode rows, so the modes expected are still those of sample_config, even when the
// whole table shares one context.
std::string status_text() {
  return fmt::format(
      R"({{"running":true,"pid":{},"uptime_secs":0,"hotkey":"F8","enhanced_hotkey":null,"model":"base.en",)"
      R"("language":"auto","translate":false,"inject_mode_quick":"clipboard","inject_mode_enhanced":"clipboard",)"
      R"("polish_backend":"embedded","polish_endpoint":"http://127.0.0.1:11434","polish_model":"qwen",)"
      R"("polish_template":"casual","no_polish":false}})",
      ::getpid());
}

// Building the object with the JSON library escapes quotes inside the message, so the row for a
// bare "ping" can give its text unescaped and still match the bytes on the wire.
std::string parse_error(std::string_view message) {
  return nlohmann::json{{"error", fmt::format("parse: {}", message)}}.dump();
}

struct Case {
  std::string line;   // one line of the stream, without its "\n"
  std::string reply;  // empty: no reply
};

std::vector<Case> protocol_cases() {
  const std::string variants =
      "expected one of `ping`, `status`, `shutdown`, `press`, `release`, `set_inject_mode`, `stop`, `retry_recovery`";
  // Columns count from 1 and name the character at which decoding gave up. In {"op":"PING"} the
  // closing quote of the value is character 12; the same row cut off after the comma gives the
  // same error, because the bad name is met before the missing end. In the nesting row the first
  // bracket is character 18, so the 127th is 18 + 126 = 144; with the enclosing object that makes
  // 128 levels, where the limit strikes.
  return {
      {R"({"op":"ping"})", std::string(kOk)},
      {"  {\"op\":\"ping\"}\r", std::string(kOk)},
      {"\t\xc2\xa0{\"op\":\"ping\"}\xe3\x80\x80", std::string(kOk)},  // Unicode spaces are trimmed
      {"   ", std::string(kNoReply)},
      {"", std::string(kNoReply)},
      {R"({"which":"quick","op":"press"})", std::string(kOk)},
      {R"({"op":"release","which":{"enhanced":null}})", std::string(kOk)},
      {R"({"op":"ping","extra":1})", std::string(kOk)},
      {R"({"op":"status","which":"quick"})", status_text()},
      {R"({"op":"stop"})", std::string(kOk)},
      {R"({"op":"set_inject_mode","which":"enhanced","value":"ax"})", std::string(kOk)},
      {R"(["press","quick"])", std::string(kOk)},
      {R"(["set_inject_mode","quick","Paste"])", std::string(kOk)},
      {"{\"op\":\"retry_recovery\",\"id\":\"" + kValidId + "\"}", std::string(kOk)},
      {R"({"op":"shutdown"})", std::string(kOk)},
      // Decoding faults found while reading the text carry a position.
      {"{}", parse_error("missing field `op` at line 1 column 2")},
      {"[]", parse_error("missing field `op` at line 1 column 2")},
      {R"({"op":"PING"})", parse_error("unknown variant `PING`, " + variants + " at line 1 column 12")},
      {R"({"op":"PING",)", parse_error("unknown variant `PING`, " + variants + " at line 1 column 12")},
      {R"({"op":"ping","op":"ping"})", parse_error("duplicate field `op` at line 1 column 17")},
      {R"({"op":1})", parse_error("invalid type: integer `1`, expected variant identifier at line 1 column 7")},
      {R"({"op":[1]})", parse_error("invalid type: sequence, expected variant identifier at line 1 column 6")},
      {R"("ping")",
       parse_error("invalid type: string \"ping\", expected internally tagged enum Request at line 1 column 6")},
      {"5", parse_error("invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1")},
      {"null", parse_error("invalid type: unit value, expected internally tagged enum Request at line 1 column 4")},
      {R"({"op":"ping"} {"op":"ping"})", parse_error("trailing characters at line 1 column 15")},
      {R"({"op":"shutdown"}x)", parse_error("trailing characters at line 1 column 18")},
      {R"({"op":"ping")", parse_error("EOF while parsing an object at line 1 column 12")},
      {R"({"op":"ping","x":tru})", parse_error("expected ident at line 1 column 21")},
      {R"({"op":"ping","x":[)" + std::string(127, '[') + std::string(128, ']') + "}",
       parse_error("recursion limit exceeded at line 1 column 144")},
      // Faults found while checking the members of the named operation carry none.
      {R"({"op":"press"})", parse_error("missing field `which`")},
      {R"({"op":"press","which":"left"})", parse_error("unknown variant `left`, expected `quick` or `enhanced`")},
      {R"({"op":"press","which":"Quick"})", parse_error("unknown variant `Quick`, expected `quick` or `enhanced`")},
      {R"({"op":"press","which":"quick","which":"enhanced"})", parse_error("duplicate field `which`")},
      {R"({"op":"press","which":5})", parse_error("invalid type: integer `5`, expected string or map")},
      {R"({"op":"press","which":{}})", parse_error("invalid value: map, expected map with a single key")},
      {R"({"op":"set_inject_mode","value":"Paste"})", parse_error("missing field `which`")},
      {R"({"op":"set_inject_mode","which":"quick"})", parse_error("missing field `value`")},
      {R"({"op":"set_inject_mode","which":"quick","value":1.5})",
       parse_error("invalid type: floating point `1.5`, expected a string")},
      {R"({"op":"retry_recovery","id":null})", parse_error("invalid type: unit value, expected a string")},
      {R"(["ping",1])", parse_error("invalid length 1, expected 0 elements in sequence")},
      {R"(["press"])", parse_error("invalid length 0, expected struct variant Request::Press with 1 element")},
      {R"(["press","quick","x"])", parse_error("invalid length 2, expected 1 element in sequence")},
      {R"(["set_inject_mode","quick"])",
       parse_error("invalid length 1, expected struct variant Request::SetInjectMode with 2 elements")},
      // Dispatcher errors.
      {R"({"op":"set_inject_mode","which":"quick","value":"type"})",
       R"x({"error":"unknown inject mode 'type' (expected one of: clipboard, clipboard-only, keystroke)"})x"},
      {R"({"op":"set_inject_mode","which":"quick","value":"a\"b\\"})",
       R"x({"error":"unknown inject mode 'a\"b\\' (expected one of: clipboard, clipboard-only, keystroke)"})x"},
      {R"({"op":"retry_recovery","id":"x\n[evt] recovery-available id=y samples=1"})",
       R"({"error":"retry_recovery: invalid recovery record id"})"},
  };
}

}  // namespace

// Each row gets a fresh context, so no row can depend on what an earlier one changed. The shutdown
// row meets the fixture's hook, which only counts watchdog starts.
TEST(IpcProtocol, TableInProcess) {
  for (const auto& c : protocol_cases()) {
    ContextFixture f;
    // The optional is empty when the line deserves no reply; value_or turns that into the empty
    // string the table uses for it.
    auto reply = ipc::reply_to_line(*f.ctx, c.line, f.hooks);
    EXPECT_EQ(reply.value_or(""), c.reply) << "line: " << c.line;
  }
}

// The rows share one context and one connection here, so this also shows that an error reply, or
// even the reply to shutdown, leaves the connection usable for the rows that follow.
TEST(IpcProtocol, TableOverSocket) {
  ContextFixture f;
  TempDir dir;
  const std::string path = (dir.path / "korin.sock").string();
  // The constructor returns once a trial connection succeeds or its attempts run out, which is why
  // the client below can connect straight away.
  ServerFixture server(path, f.ctx, f.hooks);
  LineClient client(path);
  ASSERT_TRUE(client.connected());
  for (const auto& c : protocol_cases()) {
    // A blank line gets no reply: the ping after it must be answered first.
    client.send(c.line + "\n" + (c.reply.empty() ? "{\"op\":\"ping\"}\n" : ""));
    // Exactly one reply is read per row, so a missing or extra one would shift the rows after it.
    // The "<closed>" text also appears when the client's ten-second receive timeout expires.
    EXPECT_EQ(client.read_line().value_or("<closed>"), c.reply.empty() ? std::string(kOk) : c.reply)
        << "line: " << c.line;
  }
}
