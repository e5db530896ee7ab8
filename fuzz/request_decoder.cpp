// libFuzzer target: the control-socket request decoder and the JSON reader under it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korin/core/json_reader.hpp"
#include "korin/core/text.hpp"
#include "korin/protocol/reply.hpp"
#include "korin/protocol/request.hpp"

namespace {

using namespace korin;

// Every fault has a message, and its position points into the text.
void check_error(const json::DecodeError& e, std::string_view text) {
  if (e.message.empty()) std::abort();
  if (e.position && (e.position->line < 1 || e.position->column > text.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The reader must survive any bytes, valid UTF-8 or not.
  if (auto v = json::parse(bytes)) {
    (void)json::describe(*v);
  } else {
    check_error(v.error(), bytes);
  }

  // What the server does with one line: only valid UTF-8 reaches the decoder.
  if (!is_valid_utf8(bytes)) return 0;
  auto line = protocol::trim_request_line(bytes);
  if (line.empty()) return 0;
  auto request = protocol::parse_request(line);
  std::string reply;
  if (request) {
    // What the client would write for this request decodes to the same request.
    auto again = protocol::parse_request(protocol::write_request(*request));
    if (!again || *again != *request) std::abort();
    reply = protocol::write_ok_reply();
  } else {
    check_error(request.error(), line);
    reply = protocol::write_error_reply("parse: " + request.error().text());
  }
  // A reply is always exactly one line.
  if (reply.find('\n') != std::string::npos) std::abort();
  return 0;
}
