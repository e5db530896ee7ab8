/*
 * Decodes request lines in two stages and writes requests back out. parse_request() first reads
 * the whole line, resolving the operation name as soon as it appears and setting the other values
 * aside. Once the line has ended properly, those values are matched to the operation's members, by
 * name for an object and by position for an array. fields_of() decides which members belong to an
 * operation, for the decoder and for write_request() alike.
 */
#include "korin/protocol/request.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "korin/core/text.hpp"

namespace korin::protocol {

namespace {

using json::Decoded;
using json::DecodeError;
using json::Value;

// Indexed by the enum's value in both directions, so the order must match RequestOp: entry 5 is
// "set_inject_mode" and SetInjectMode is 5.
constexpr std::array<std::string_view, 8> kOpNames = {"ping",    "status",          "shutdown", "press",
                                                      "release", "set_inject_mode", "stop",     "retry_recovery"};
// Used only to list the choices in error messages; hotkey_kind_from_label() does the matching.
constexpr std::array<std::string_view, 2> kHotkeyNames = {"quick", "enhanced"};

std::optional<RequestOp> op_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOpNames.size(); ++i)
    if (kOpNames[i] == name) return static_cast<RequestOp>(i);
  return std::nullopt;
}

// The result converts to any Decoded type, so one helper serves functions with different return
// values.
std::unexpected<DecodeError> fail(DecodeError e) { return std::unexpected(std::move(e)); }

// "which": the string form, or a one-member map {"quick": null}.
Decoded<HotkeyKind> read_which(const Value& v) {
  // "quick" and {"quick": null} give the same kind. In the map form the name is checked before its
  // value, so an unknown name is reported first.
  if (v.is_string()) {
    if (auto k = hotkey_kind_from_label(v.as_string())) return *k;
    return fail(json::unknown_variant(v.as_string(), kHotkeyNames));
  }
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1) return fail(json::invalid_value("map", "map with a single key"));
    auto k = hotkey_kind_from_label(members[0].first);
    if (!k) return fail(json::unknown_variant(members[0].first, kHotkeyNames));
    if (!members[0].second.is_null()) return fail(json::invalid_type(members[0].second, "unit"));
    return *k;
  }
  return fail(json::invalid_type(v, "string or map"));
}

Decoded<std::string> read_string(const Value& v) {
  if (v.is_string()) return v.as_string();
  return fail(json::invalid_type(v, "a string"));
}

// The members each operation takes, in declaration order.
std::vector<std::string_view> fields_of(RequestOp op) {
  // The order matters: it gives the positions in the array form and decides which missing member
  // is reported first. Operations without members end in the default.
  switch (op) {
    case RequestOp::Press:
    case RequestOp::Release:
      return {"which"};
    case RequestOp::SetInjectMode:
      return {"which", "value"};
    case RequestOp::RetryRecovery:
      return {"id"};
    default:
      return {};
  }
}

// Callers pass only names from fields_of(), so whatever is not "which" or "value" is "id".
Decoded<void> store_field(Request& req, std::string_view field, const Value& v) {
  if (field == "which") {
    auto k = read_which(v);
    if (!k) return fail(k.error());
    req.which = *k;
  } else {
    auto s = read_string(v);
    if (!s) return fail(s.error());
    (field == "value" ? req.value : req.id) = std::move(*s);
  }
  return {};
}

Decoded<Request> build_from_members(RequestOp op, const Value::Object& members) {
  Request req;
  req.op = op;
  auto fields = fields_of(op);
  std::vector<bool> seen(fields.size(), false);
  // A name the operation does not take matches no field and is ignored, so {"op":"ping","x":1} is
  // a plain ping. A repeated member fails before its second value is decoded.
  for (const auto& [name, value] : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (name != fields[i]) continue;
      if (seen[i]) return fail(json::duplicate_field(fields[i]));
      seen[i] = true;
      if (auto r = store_field(req, fields[i], value); !r) return fail(r.error());
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i]) return fail(json::missing_field(fields[i]));
  return req;
}

// Needed only when an array is too short, which cannot happen to an operation without members;
// hence the empty default.
std::string_view variant_name(RequestOp op) {
  switch (op) {
    case RequestOp::Press:
      return "Press";
    case RequestOp::Release:
      return "Release";
    case RequestOp::SetInjectMode:
      return "SetInjectMode";
    case RequestOp::RetryRecovery:
      return "RetryRecovery";
    default:
      return "";
  }
}

Decoded<Request> build_from_elements(RequestOp op, const Value::Array& elements) {
  Request req;
  req.op = op;
  auto fields = fields_of(op);
  // For ["set_inject_mode","quick"] the first round stores `which`; the second finds one element
  // where two are needed and reports length 1.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= elements.size()) {
      return fail(json::invalid_length(i, fmt::format("struct variant Request::{} with {} element{}", variant_name(op),
                                                      fields.size(), fields.size() == 1 ? "" : "s")));
    }
    if (auto r = store_field(req, fields[i], elements[i]); !r) return fail(r.error());
  }
  // Checked last, so a bad value among the expected elements is reported before the surplus ones.
  if (elements.size() > fields.size())
    return fail(json::invalid_length(elements.size(), json::elements_in_sequence(fields.size())));
  return req;
}

// The operation name, read as soon as it is met; faults carry their position.
Decoded<RequestOp> read_op(json::Reader& r) {
  auto name = r.string_value("variant identifier");
  if (!name) return fail(name.error());
  if (auto op = op_from_name(*name)) return *op;
  return fail(r.fix_position(json::unknown_variant(*name, kOpNames)));
}

}  // namespace

std::string_view op_name(RequestOp op) { return kOpNames[static_cast<std::size_t>(op)]; }

json::Decoded<Request> parse_request(std::string_view line) {
  json::Reader r(line);
  auto c = r.peek_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));

  std::optional<RequestOp> op;
  Value::Object members;  // object form: everything but "op"
  Value::Array elements;  // array form: everything after the name
  const bool array_form = *c == '[';

  if (*c == '{') {
    if (auto e = r.enter_object(); !e) return fail(e.error());
    bool first = true;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return fail(key.error());
      if (!*key) break;
      // A second "op" is refused before its value is read.
      if (**key == "op") {
        if (op) return fail(r.fix_position(json::duplicate_field("op")));
        if (auto e = r.object_colon(); !e) return fail(e.error());
        auto o = read_op(r);
        if (!o) return fail(o.error());
        op = *o;
      } else {
        if (auto e = r.object_colon(); !e) return fail(e.error());
        auto v = r.value();
        if (!v) return fail(v.error());
        // Values wait here undecoded because the operation may still be unknown, as in
        // {"which":"quick","op":"press"}. Repeats are kept for build_from_members() to judge.
        members.emplace_back(std::move(**key), std::move(*v));
      }
    }
    if (!op) {
      (void)r.end_object();  // the position given is after the closing brace
      return fail(r.fix_position(json::missing_field("op")));
    }
    if (auto e = r.end_object(); !e) return fail(e.error());
  } else if (array_form) {
    if (auto e = r.enter_array(); !e) return fail(e.error());
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) {
      (void)r.end_array();
      return fail(r.fix_position(json::missing_field("op")));
    }
    auto o = read_op(r);
    if (!o) return fail(o.error());
    op = *o;
    while (true) {
      more = r.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto v = r.value();
      if (!v) return fail(v.error());
      elements.push_back(std::move(*v));
    }
    if (auto e = r.end_array(); !e) return fail(e.error());
  } else {
    // The value is read first, so a fault inside it takes precedence over the complaint about its
    // type.
    auto v = r.value();
    if (!v) return fail(v.error());
    return fail(r.fix_position(json::invalid_type(*v, "internally tagged enum Request")));
  }

  // Must come before the members are checked: a fault at the end of the line is reported ahead of
  // a missing or mistyped member.
  if (auto e = r.finish(); !e) return fail(e.error());
  return array_form ? build_from_elements(*op, elements) : build_from_members(*op, members);
}

std::string_view trim_request_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return trim_unicode_space(line);
}

std::string write_request(const Request& request) {
  nlohmann::json j;  // sorts its keys
  j["op"] = op_name(request.op);
  for (auto field : fields_of(request.op)) {
    if (field == "which") {
      j["which"] = label(request.which);
    } else {
      // A RetryRecovery with id "a1" becomes {"id":"a1","op":"retry_recovery"}.
      j[std::string(field)] = field == "value" ? request.value : request.id;
    }
  }
  return j.dump();
}

}  // namespace korin::protocol
