/*
 * Splits an absolute URL into parts and normalises the host, so that different spellings of one
 * address compare equal. Parsing trims the text, reads the scheme, cuts off the fragment and
 * isolates the authority, which is then split into user info, host and port before the host is
 * classified. The loopback check and the rebuilt request address both work from these stored
 * parts, so the host that was judged is the host that is requested.
 */
#include "endpoint_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

namespace korin::polish {

namespace {

// These helpers cover ASCII only and do not depend on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes get the lenient slash handling and the strict host rules below. "file" is one of
// them but has no default port, hence the separate test.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Makes a single pass, so "%2541" becomes "%41" and not "A". A malformed escape is copied as it
// stands; in a special host its percent sign is refused afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits and reads as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    // The radix decides which digits count: "010" is 8, but "08" is no number, since 8 is not an
    // octal digit.
    if (d < 0 || d >= radix) return std::nullopt;
    // Capping at 2^40 keeps long digit strings from overflowing, and the cap is still above every
    // limit that parse_ipv4() tests against.
    value = std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(d), 1ull << 40);
  }
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored, so "127.0.0.1." has four parts. The list is never empty, which
  // the callers' use of back() relies on.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether a host is meant as an IPv4 address: its last part is a number.
bool ends_in_a_number(std::string_view host) {
  const auto parts = dot_parts(host);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  // Also catches digits that are no valid number, such as "09". The host then fails as a bad IPv4
  // address instead of passing as a name.
  if (std::ranges::all_of(last, is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes that remain. "127.1" has n = 2,
// so its last part must be below 2^24, and the sum 1 + (127 << 24) is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view host) {
  const auto parts = dot_parts(host);
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  const std::size_t n = numbers.size();
  // The bound runs from 2^8 with four parts to 2^32 with one, so the sum below fits in 32 bits.
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return fail("invalid IPv4 address");
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) value += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(value);
}

bool forbidden_in_host(unsigned char c) {
  // The percent sign is listed so that an escape left undecoded is refused. Opaque hosts exempt
  // it, because they are not decoded.
  constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  return c <= 0x1f || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Fills in the host and its kind. What is_loopback() can recognise depends on the normal forms
// produced here.
Status parse_host(std::string_view text, bool special, EndpointUrl& url) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return fail("invalid IPv6 address");
    const std::string inner(text.substr(1, text.size() - 2));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return fail("invalid IPv6 address");
    std::array<char, INET6_ADDRSTRLEN> buf{};
    ::inet_ntop(AF_INET6, &addr, buf.data(), buf.size());
    url.host_kind = EndpointUrl::HostKind::Ipv6;
    // Going through the binary form gives one spelling: "[0:0:0:0:0:0:0:1]" is stored as "[::1]".
    url.host = "[" + std::string(buf.data()) + "]";
    return {};
  }
  if (!special) {
    for (char c : text) {
      if (c != '%' && forbidden_in_host(static_cast<unsigned char>(c))) {
        return fail("invalid host character");
      }
    }
    url.host_kind = text.empty() ? EndpointUrl::HostKind::None : EndpointUrl::HostKind::Opaque;
    url.host = std::string(text);
    return {};
  }
  // Decoding comes before the character check, so "%2F" is refused as a slash, and before
  // lower-casing, so "%4Cocalhost" becomes "localhost".
  std::string domain = percent_decode(text);
  std::ranges::transform(domain, domain.begin(), lower);
  if (domain.empty()) return fail("empty host");
  for (char c : domain) {
    if (forbidden_in_host(static_cast<unsigned char>(c))) return fail("invalid host character");
  }
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(std::move(v4.error()));
    url.host_kind = EndpointUrl::HostKind::Ipv4;
    url.ipv4 = *v4;
    url.host = std::to_string(*v4 >> 24) + "." + std::to_string((*v4 >> 16) & 0xff) + "." +
               std::to_string((*v4 >> 8) & 0xff) + "." + std::to_string(*v4 & 0xff);
    return {};
  }
  url.host_kind = EndpointUrl::HostKind::Domain;
  url.host = std::move(domain);
  return {};
}

Status parse_authority(std::string_view authority, bool special, EndpointUrl& url) {
  // The last @ separates user info from the host, so any earlier one belongs to the user info.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon inside the brackets is part of the address: "[::1]" has no port, while "[::1]:8080"
  // has port 8080.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (auto parsed = parse_host(host, special, url); !parsed) return parsed;
  // An empty port, as in "host:", counts as none given.
  if (port && !port->empty()) {
    if (!std::ranges::all_of(*port, is_digit)) return fail("invalid port number");
    std::uint64_t value = 0;
    for (char c : *port) value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), 1u << 20);
    if (value > 65535) return fail("invalid port number");
    // The scheme's own port is left unset, so http with :80 and http without a port give the same
    // result.
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

}  // namespace

// The views taken below point into the local copy "input", which must not change once "rest" has
// been made from it.
Result<EndpointUrl> parse_endpoint_url(std::string_view text) {
  // Surrounding controls and spaces are dropped, and tabs and line ends anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  std::ranges::copy_if(text, std::back_inserter(input), [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  const auto colon = input.find(':');
  const bool has_scheme = colon != std::string::npos && colon > 0 && is_alpha(input[0]) &&
                          std::all_of(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                            return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
                          });
  if (!has_scheme) return fail("relative URL without a base");

  EndpointUrl url;
  url.scheme = input.substr(0, colon);
  std::ranges::transform(url.scheme, url.scheme.begin(), lower);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  const bool special = is_special(url.scheme);
  const auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    const auto end = std::ranges::find_if(rest, [&](char c) { return slash(c) || c == '?'; });
    const auto length = static_cast<std::size_t>(end - rest.begin());
    const std::string_view authority = rest.substr(0, length);
    // Only a file URL may have an empty host; "localhost" there means none.
    if (url.scheme != "file" || !authority.empty()) {
      if (auto parsed = parse_authority(authority, special, url); !parsed) return std::unexpected(parsed.error());
    }
    if (url.scheme == "file" && url.host == "localhost") {
      url.host.clear();
      url.host_kind = EndpointUrl::HostKind::None;
    }
    rest.remove_prefix(length);
  }
  url.path_and_query = std::string(rest);
  if (special) {
    std::ranges::replace(url.path_and_query, '\\', '/');
    if (url.path_and_query.empty() || url.path_and_query.front() == '?') url.path_and_query.insert(0, "/");
  }
  return url;
}

bool EndpointUrl::is_loopback() const {
  switch (host_kind) {
    case HostKind::Domain:
      return host == "localhost";
    case HostKind::Ipv4:
      return (ipv4 >> 24) == 127;
    case HostKind::Ipv6:
      return host == "[::1]";
    default:
      return false;
  }
}

Result<std::string> EndpointUrl::request_url() const {
  if (scheme != "http" && scheme != "https")
    return fail("URL scheme \"" + scheme + "\" is not http or https");
  std::string out = scheme + "://";
  if (userinfo) out += *userinfo + "@";
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path_and_query;
  return out;
}

}  // namespace korin::polish
