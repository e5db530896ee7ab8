// An endpoint address read as an absolute URL, the way the chat client reads the addresses
// it requests: the local check and the request both use this one reading.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/error.hpp"

namespace korin::polish {

struct EndpointUrl {
  enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque };

  std::string scheme;  // lower case
  std::optional<std::string> userinfo;
  HostKind host_kind = HostKind::None;
  std::string host;                   // serialised: a lower-case name, dotted IPv4, bracketed IPv6
  std::uint32_t ipv4 = 0;             // HostKind::Ipv4
  std::optional<std::uint16_t> port;  // none: the scheme's default
  std::string path_and_query;         // the fragment is dropped

  bool is_loopback() const;
  // The address to hand to the transfer library; only http and https are requested.
  Result<std::string> request_url() const;
};

// The error is the reason the text is no absolute URL.
Result<EndpointUrl> parse_endpoint_url(std::string_view text);

}  // namespace korin::polish
