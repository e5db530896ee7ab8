// A strict JSON reader that keeps positions and reports faults with fixed texts.
//
// Writing stays with nlohmann-json; this reader exists because the control protocol and the
// wire records promise exact decoding messages ("missing field `op` at line 1 column 2",
// "trailing characters at line 1 column 15", ...), which no library produces.
//
// Two layers:
//  - `parse` reads a whole document into a `Value` (any JSON value, positions kept).
//  - `Reader` is the cursor underneath, for decoders that must stop at the first fault in
//    document order (the request decoder reads "op" as soon as it meets it).
//
// Positions: line and column are 1-based; the column counts bytes since the last line
// feed. An error found after consuming a byte points at that byte; an error found while
// looking at the next byte points at the looked-at byte (or the last byte at the end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korin::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// A decoding message. Faults found while reading the text carry a position; faults found
// afterwards, while checking an already-read value, carry none.
struct DecodeError {
  std::string message;
  std::optional<Position> position;

  // "message" or "message at line L column C".
  std::string text() const;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // document order; duplicate names are kept

  Value() = default;  // null
  static Value boolean(bool b);
  static Value uint(std::uint64_t n);  // non-negative whole numbers
  static Value sint(std::int64_t n);   // negative whole numbers that fit 64 bits
  static Value real(double d);         // every other number
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors for the matching kind only (checked by assertion).
  bool as_bool() const;
  std::uint64_t as_uint() const;
  std::int64_t as_int() const;
  double as_float() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;
  Array& as_array();
  Object& as_object();

  // Object member by name; with duplicates the last one wins. Null for other kinds.
  const Value* find(std::string_view name) const;

  // Where the value starts in the text it was read from (line 1 column 0 when built).
  Position position() const { return pos_; }
  void set_position(Position p) { pos_ = p; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
  Position pos_;
};

// Reads exactly one JSON value; only space, tab, "\r" and "\n" may surround it. Duplicate
// object members are kept in the value (`find` takes the last).
Decoded<Value> parse(std::string_view text);

// How a decoding message names a value: "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"abc\"", "unit value", "sequence", "map".
std::string describe(const Value& value);
std::string describe_float(double d);
std::string describe_string(std::string_view s);

// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`": the expected part of an unknown-variant text.
std::string one_of(std::span<const std::string_view> names);

// Ready-made unpositioned messages.
DecodeError invalid_type(const Value& got, std::string_view expected);
DecodeError invalid_value(std::string_view got, std::string_view expected);
DecodeError invalid_length(std::size_t got, std::string_view expected);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
DecodeError unknown_variant(std::string_view got, std::span<const std::string_view> names);
// "1 element in sequence" / "N elements in sequence".
std::string elements_in_sequence(std::size_t n);

// For printing a read value: numbers keep their kind; object members keep document order
// unless the target sorts them (nlohmann::json does, ordered_json does not).
nlohmann::json to_nlohmann(const Value& value);

// Nesting bound: arrays and objects 128 levels deep (the outermost counting as one) fail.
inline constexpr int kMaxDepth = 128;

// The cursor. Mirrors a streaming deserializer: each call consumes what it reads and
// reports faults with the position rules above.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips space, tab, "\r", "\n"; the next byte without consuming it, or none at the end.
  std::optional<char> peek_ws();
  std::optional<char> peek() const;
  void eat() { ++index_; }
  std::size_t offset() const { return index_; }

  Position position() const;       // after the consumed bytes
  Position peek_position() const;  // at the next byte
  DecodeError error(std::string message) const { return {std::move(message), position()}; }
  DecodeError peek_error(std::string message) const { return {std::move(message), peek_position()}; }
  // Gives an unpositioned error the current (consumed) position; keeps an existing one.
  DecodeError fix_position(DecodeError e) const;

  // Any value, nested containers included.
  Decoded<Value> value();
  // A string value (deserialize-as-string): a string yields its text; anything else is
  // "invalid type: <description>, expected <expected>" at the position the value ends.
  Decoded<std::string> string_value(std::string_view expected);

  // Containers: `enter_*` takes one nesting level and consumes the opening bracket;
  // `next_*` steps to the next member or element (false at the closing bracket, which
  // stays unconsumed); `end_*` consumes the closing bracket and gives the level back.
  Decoded<void> enter_object();
  Decoded<std::optional<std::string>> next_key(bool& first);
  Decoded<void> object_colon();
  Decoded<void> end_object();
  Decoded<void> enter_array();
  Decoded<bool> next_element(bool& first);
  Decoded<void> end_array();

  // After the top-level value: only white space may remain, else "trailing characters".
  Decoded<void> finish();

 private:
  Decoded<void> enter(char open);
  Decoded<std::string> string_body();  // after the opening quote
  Decoded<Value> number(bool negative);
  Decoded<void> ident(std::string_view rest);
  Decoded<std::uint32_t> hex_escape();
  Decoded<void> escape(std::string& out);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
};

}  // namespace korin::json
