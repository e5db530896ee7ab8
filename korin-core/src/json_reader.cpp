/*
 * Reads JSON text with a pull-style Reader and holds the result as Value trees, with error
 * messages that name what was found and where. Callers either let parse build a whole tree or
 * drive the Reader step by step: enter an object or array, ask for the next key or element, read
 * the value, then call the matching end method. The Reader moves a single index through the text
 * and keeps a nesting budget, which enter takes from and the end methods give back. The describe
 * functions word values for type errors, and to_nlohmann converts a finished tree.
 */
#include "korin/core/json_reader.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "korin/core/utf8.hpp"

namespace korin::json {

// ---- Values ----------------------------------------------------------------------------

std::string DecodeError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Each factory fills the variant with one exact type, and that type decides the kind. Unsigned and
// signed integers are separate kinds.
Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}
Value Value::uint(std::uint64_t n) {
  Value v;
  v.data_ = n;
  return v;
}
Value Value::sint(std::int64_t n) {
  Value v;
  v.data_ = n;
  return v;
}
Value Value::real(double d) {
  Value v;
  v.data_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}
Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}
Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

// The accessors do not convert: std::get throws std::bad_variant_access on a different kind. A
// non-negative integer from the Reader is held as unsigned, so as_int throws on it; check the kind
// first.
bool Value::as_bool() const { return std::get<bool>(data_); }
std::uint64_t Value::as_uint() const { return std::get<std::uint64_t>(data_); }
std::int64_t Value::as_int() const { return std::get<std::int64_t>(data_); }
double Value::as_float() const { return std::get<double>(data_); }
const std::string& Value::as_string() const { return std::get<std::string>(data_); }
const Value::Array& Value::as_array() const { return std::get<Array>(data_); }
const Value::Object& Value::as_object() const { return std::get<Object>(data_); }
Value::Array& Value::as_array() { return std::get<Array>(data_); }
Value::Object& Value::as_object() { return std::get<Object>(data_); }

// Searches from the back, so the last of several members with the same name wins. Returns nullptr
// for a missing name and for a value that is not an object.
const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// ---- Descriptions ----------------------------------------------------------------------

namespace {

// Characters a debug-quoted string shows as \u{..}: controls, separators other than the
// space, the common invisible format characters, private use and non-characters.
bool shown_escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF || c == 0x061C || c == 0x180E)
    return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  return false;
}

// Created once on first use and kept for the life of the process, so callers must not free it.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    // A string value is valid UTF-8; were a byte not, it would be shown as it is.
    char32_t c = U'\uFFFD';
    const std::size_t len = decode_utf8_at(s, i, c);
    // A length of 0 means nothing could be decoded; stepping one byte keeps the loop moving.
    i += len == 0 ? 1 : len;
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue goes on with the enclosing while loop, so the generic output
        // below is skipped.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (shown_escaped(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string describe_float(double d) {
  if (std::isnan(d)) return "floating point `NaN`";
  if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
  // Shortest round-trip digits, written out positionally (never with an exponent), with
  // ".0" added to whole values so they read as floating point.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string mantissa;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') mantissa.push_back(c);
  // The scientific form is split into bare digits and an exponent: 1500 prints as "1.5e+03", which
  // leaves mantissa "15" and exp 3.
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  int point = exp + 1;  // digits before the decimal point
  // For 0.05 the mantissa is "5" and point is -1, so one zero goes in after "0." and the result is
  // "0.05".
  if (point <= 0) {
    digits = "0." + std::string(static_cast<std::size_t>(-point), '0') + mantissa;
  } else if (static_cast<std::size_t>(point) >= mantissa.size()) {
    digits = mantissa + std::string(static_cast<std::size_t>(point) - mantissa.size(), '0') + ".0";
  } else {
    // For 12.5 the mantissa is "125" and point is 2, so the dot goes after the second digit.
    digits =
        mantissa.substr(0, static_cast<std::size_t>(point)) + "." + mantissa.substr(static_cast<std::size_t>(point));
  }
  return fmt::format("floating point `{}{}`", negative ? "-" : "", digits);
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "unit value";
    case Value::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::UInt:
      return fmt::format("integer `{}`", value.as_uint());
    case Value::Kind::Int:
      return fmt::format("integer `{}`", value.as_int());
    case Value::Kind::Float:
      return describe_float(value.as_float());
    case Value::Kind::String:
      return describe_string(value.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return {};
}

// The wording depends on the count: two names read "`a` or `b`", three or more read "one of `a`,
// `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// This and the builders below leave the position empty, since they do not know the place in the
// text; Reader::fix_position can add it.
DecodeError invalid_type(const Value& got, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(got), expected), std::nullopt};
}
DecodeError invalid_value(std::string_view got, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", got, expected), std::nullopt};
}
DecodeError invalid_length(std::size_t got, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", got, expected), std::nullopt};
}
DecodeError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name), std::nullopt}; }
DecodeError duplicate_field(std::string_view name) { return {fmt::format("duplicate field `{}`", name), std::nullopt}; }
DecodeError unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  return {fmt::format("unknown variant `{}`, expected {}", got, one_of(names)), std::nullopt};
}
std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

// Recurses through arrays and objects. Assigning by name means a later duplicate member replaces
// the earlier one, which agrees with Value::find.
nlohmann::json to_nlohmann(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return value.as_bool();
    case Value::Kind::UInt:
      return value.as_uint();
    case Value::Kind::Int:
      return value.as_int();
    case Value::Kind::Float:
      return value.as_float();
    case Value::Kind::String:
      return value.as_string();
    case Value::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : value.as_array()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& [name, member] : value.as_object()) out[name] = to_nlohmann(member);
      return out;
    }
  }
  return nullptr;
}

// ---- Reader ----------------------------------------------------------------------------

namespace {
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(std::optional<char> c) { return c && *c >= '0' && *c <= '9'; }
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The column is the number of bytes between the start of the line and i, so with i just past a
// character it is that character's column counted from 1. Multi-byte characters count once per
// byte.
Position position_of(std::string_view text, std::size_t i) {
  auto head = text.substr(0, i);
  auto nl = head.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  Position p;
  for (std::size_t k = 0; k < line_start; ++k)
    if (text[k] == '\n') ++p.line;
  p.column = i - line_start;
  return p;
}
}  // namespace

std::optional<char> Reader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

std::optional<char> Reader::peek_ws() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  return peek();
}

Position Reader::position() const { return position_of(text_, index_); }
// Points at the next unread character, where position points at the last one consumed. In "{\n  x"
// with the index on x, this gives column 3 and position gives column 2. The min keeps it within
// the text at the end of input.
Position Reader::peek_position() const { return position_of(text_, std::min(text_.size(), index_ + 1)); }

// A position already set is kept, so an error keeps the place where it was first found.
DecodeError Reader::fix_position(DecodeError e) const {
  if (!e.position) e.position = position();
  return e;
}

// Checks the rest of a literal after its first letter has been consumed. Each character is eaten
// before it is compared, so the error position falls on the one that differs.
Decoded<void> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = peek();
    if (!c) return std::unexpected(error("EOF while parsing a value"));
    eat();
    if (*c != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Expects a leading minus sign to be consumed already, and steps back over it so that the digits
// slice includes it. Integers become unsigned, or signed if negative; fractions and exponents, and
// integers that do not fit, become floating point.
Decoded<Value> Reader::number(bool negative) {
  const std::size_t start = negative ? index_ - 1 : index_;
  auto first = peek();
  if (!first) return std::unexpected(error("EOF while parsing a value"));
  eat();
  if (*first == '0') {
    // A leading zero may not be followed by another digit, so "01" is an error and "0.1" is not.
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (*first >= '1' && *first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return std::unexpected(error("invalid number"));
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    eat();
    std::size_t digits = 0;
    while (is_digit(peek())) eat(), ++digits;
    // A dot needs at least one digit after it; the message tells "1." at the end of the text from
    // "1.x".
    if (digits == 0) return std::unexpected(peek_error(peek() ? "invalid number" : "EOF while parsing a value"));
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    // The character after the optional sign is eaten before the check, so the error points at it.
    auto d = peek();
    if (!d) return std::unexpected(error("EOF while parsing a value"));
    eat();
    if (!is_digit(d)) return std::unexpected(error("invalid number"));
    while (is_digit(peek())) eat();
  }
  std::string_view digits = text_.substr(start, index_ - start);
  // A from_chars failure here means out of range, and control falls through to the floating-point
  // path: 18446744073709551616, one above the 64-bit maximum, is read as a double.
  if (!is_float) {
    if (!negative) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc()) return Value::uint(n);
    } else {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && n != 0) return Value::sint(n);  // "-0" reads as a float
    }
  }
  // strtod_l needs a terminated string, which a view does not give, and the C locale makes the dot
  // the decimal point whatever locale the process has set.
  std::string copy(digits);
  double d = strtod_l(copy.c_str(), nullptr, c_locale());
  // A value too large for a double, such as 1e400, is an error, while one too small, such as
  // 1e-400, is accepted as zero.
  if (std::isinf(d)) return std::unexpected(error("number out of range"));
  return Value::real(d);
}

Decoded<std::uint32_t> Reader::hex_escape() {
  if (index_ + 4 > text_.size()) {
    // Moving to the end makes the error position point at the end of the text.
    index_ = text_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_val(text_[index_++]);
    if (v < 0) return std::unexpected(error("invalid escape"));
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return n;
}

// Called with the backslash already consumed; appends the decoded character to out as UTF-8.
Decoded<void> Reader::escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
  char c = text_[index_++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }
  auto n = hex_escape();
  if (!n) return std::unexpected(n.error());
  // The second half of a surrogate pair cannot come first. Surrogates have no UTF-8 form of their
  // own, so they must not reach append_utf8.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (*n < 0xD800 || *n > 0xDBFF) {
    append_utf8(out, *n);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    auto p = peek();
    if (!p) return std::unexpected(error("EOF while parsing a string"));
    eat();
    if (*p != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto n2 = hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  append_utf8(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

// Starts after the opening quote and consumes the closing one. Plain stretches are copied as
// slices from start to the index, and start is reset after each escape so that the escape's source
// text is not copied.
Decoded<std::string> Reader::string_body() {
  std::string out;
  std::size_t start = index_;
  while (true) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    auto b = static_cast<unsigned char>(text_[index_]);
    if (b == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // Raw bytes are copied unchecked, so the UTF-8 check has to run on the finished string.
      if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return out;
    }
    if (b == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto e = escape(out); !e) return std::unexpected(e.error());
      start = index_;
      continue;
    }
    ++index_;
    // Unescaped control characters, line breaks and tabs included, are not allowed in JSON
    // strings.
    if (b < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Spends one level of the nesting budget, which bounds the recursion in value. A budget of N
// allows N - 1 open containers. The matching end method gives the level back; after an error it is
// not returned. The next character must already be the opening bracket, because only an assert
// checks it.
Decoded<void> Reader::enter(char open) {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  assert(peek() == open);
  (void)open;
  eat();
  return {};
}

Decoded<void> Reader::enter_object() { return enter('{'); }
Decoded<void> Reader::enter_array() { return enter('['); }

// The caller sets first to true before the first call and passes the same variable each time. An
// empty optional means the closing brace is next; it is left unread for end_object. After a key,
// object_colon must run before the value is read.
Decoded<std::optional<std::string>> Reader::next_key(bool& first) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') return std::optional<std::string>{};
  // A comma before the first key does not match here, so "{," ends below with "key must be a
  // string".
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') {
    eat();
    auto key = string_body();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  // Reached only after a comma, since a brace without one has returned above.
  if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("key must be a string"));
}

Decoded<void> Reader::object_colon() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  eat();
  return {};
}

// Consumes the brace that next_key left in place and gives the nesting level back. The other
// branches serve a caller that stops before the last member.
Decoded<void> Reader::end_object() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    eat();
    ++remaining_depth_;
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

// Works like next_key with the same first flag: true means an element follows, and false means the
// closing bracket is next and still unread. For "[,", it returns true and the following value call
// fails with "expected value".
Decoded<bool> Reader::next_element(bool& first) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

Decoded<void> Reader::end_array() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    eat();
    ++remaining_depth_;
    return {};
  }
  if (*c == ',') {
    eat();
    // Looks past the comma to tell "[1,]" from an array that holds more elements than the caller
    // read.
    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

Decoded<void> Reader::finish() {
  if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Picks the kind of value from its first character and recurses for arrays and objects. Only that
// value is consumed; whatever follows is left to the caller.
Decoded<Value> Reader::value() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  // Taken before anything is eaten, so it marks the first character of the value, not its end.
  const Position start = peek_position();
  Decoded<Value> out;
  switch (*c) {
    case 'n':
      eat();
      if (auto r = ident("ull"); !r) return std::unexpected(r.error());
      out = Value();
      break;
    case 't':
      eat();
      if (auto r = ident("rue"); !r) return std::unexpected(r.error());
      out = Value::boolean(true);
      break;
    case 'f':
      eat();
      if (auto r = ident("alse"); !r) return std::unexpected(r.error());
      out = Value::boolean(false);
      break;
    case '-':
      eat();
      out = number(true);
      break;
    case '"': {
      eat();
      auto s = string_body();
      if (!s) return std::unexpected(s.error());
      out = Value::string(std::move(*s));
      break;
    }
    case '[': {
      if (auto r = enter_array(); !r) return std::unexpected(r.error());
      Value::Array items;
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = value();
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      if (auto r = end_array(); !r) return std::unexpected(r.error());
      out = Value::array(std::move(items));
      break;
    }
    case '{': {
      if (auto r = enter_object(); !r) return std::unexpected(r.error());
      Value::Object members;
      bool first = true;
      while (true) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto r = object_colon(); !r) return std::unexpected(r.error());
        auto member = value();
        if (!member) return member;
        // Duplicate names are all kept in source order; the choice between them is left to
        // Value::find.
        members.emplace_back(std::move(**key), std::move(*member));
      }
      if (auto r = end_object(); !r) return std::unexpected(r.error());
      out = Value::object(std::move(members));
      break;
    }
    default:
      if (*c >= '0' && *c <= '9') {
        out = number(false);
        break;
      }
      return std::unexpected(peek_error("expected value"));
  }
  if (out) out->set_position(start);
  return out;
}

// Reads a string, or fails with a message naming what stood there instead. A malformed scalar
// reports its own syntax error, not a type error.
Decoded<std::string> Reader::string_value(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') {
    eat();
    return string_body();
  }
  Value got;
  switch (*c) {
    case '[':
      got = Value::array({});
      break;
    case '{':
      got = Value::object({});
      break;
    case 'n':
    case 't':
    case 'f':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto v = value();  // scalars only: never nests
      if (!v) return std::unexpected(v.error());
      got = std::move(*v);
      break;
    }
    default:
      return std::unexpected(peek_error("expected value"));
  }
  // The position is the last consumed character: the end of a scalar, or the place just before an
  // unread bracket.
  return std::unexpected(fix_position(invalid_type(got, expected)));
}

// The text must hold exactly one value; anything but whitespace after it is an error.
Decoded<Value> parse(std::string_view text) {
  Reader reader(text);
  auto v = reader.value();
  if (!v) return v;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return v;
}

}  // namespace korin::json
