#pragma once
// STUN/TURN server URLs: "stun:host[:port]", "stuns:…" (RFC 7064), "turn:host[:port][?transport=udp|tcp]",
// "turns:…" (RFC 7065). The scheme is followed by a single colon, never "//".
#include <cstdint>
#include <string>
#include <string_view>

#include <glacis/error.hpp>

namespace glacis {

enum class SchemeType : std::uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class ProtoType : std::uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

SchemeType scheme_type_from_text(std::string_view s);  // exact "stun" … "turns", else Unknown
ProtoType proto_type_from_text(std::string_view s);    // exact "udp"/"tcp", else Unknown
std::string_view scheme_type_text(SchemeType s);
std::string_view proto_type_text(ProtoType p);

struct IceUrl {
  SchemeType scheme = SchemeType::Unknown;
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 0;
  std::string username;  // filled by the caller for turn/turns; empty after parsing
  std::string password;
  ProtoType proto = ProtoType::Unknown;

  bool is_secure() const { return scheme == SchemeType::Stuns || scheme == SchemeType::Turns; }
  // "turn:[::1]:3478?transport=udp", "stun:host:3478". Never contains the credentials.
  std::string to_string() const;
  friend bool operator==(const IceUrl&, const IceUrl&) = default;
};

// Errors: ErrInvalidUrl ("//" anywhere), ErrSchemeType (no colon / unknown scheme), ParseUrl (the
// URL parser's message), ErrHost, ErrStunQuery, ErrInvalidQuery, ErrProtoType.
IceResult<IceUrl> parse_ice_url(std::string_view text);

}  // namespace glacis
