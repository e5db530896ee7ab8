/*
 * Turns an error chain into a multi-line report, outermost message first and its causes below, and
 * turns errno values into text. Continuation lines are indented to stay under the message they
 * belong to.
 */
#include "korin/core/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "korin/core/stdout.hpp"

namespace korin {

namespace {

// Ends with exactly one added newline, even for empty text; only lines after the first get the
// indent.
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix, size_t indent) {
  out += first_prefix;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      out.append(indent, ' ');
    }
    out += piece;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
}

}  // namespace

std::string format_error_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  if (chain.empty()) return out + "\n";
  append_indented(out, chain[0], "", 0);
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
      append_indented(out, chain[1], "    ", 4);
    } else {
      // The prefix is seven characters wide, like the indent: the second message in the chain gets
      // "    0: ", so causes count from 0.
      for (size_t i = 1; i < chain.size(); ++i) append_indented(out, chain[i], fmt::format("{:>5}: ", i - 1), 7);
    }
  }
  // The messages carry outside text; the report's own lines begin with none of the starts.
  return out::escape_continuation_lines(out);
}

std::string os_error_text(int errnum) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf untouched, so the
  // returned pointer must be used.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace korin
