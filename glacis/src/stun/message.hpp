#pragma once
// STUN messages (RFC 8489, formerly RFC 5389) with the ICE (RFC 8445 §16) and TURN (RFC 8656)
// attributes.
//
// A Message is its wire bytes plus an index of its attributes. Building appends attributes in call
// order (the message length in the header is kept current), so MESSAGE-INTEGRITY and FINGERPRINT are
// computed over exactly what precedes them, as RFC 8489 §14.5/§14.7 require; add them last.
//
// decode() is bounds-checked: it refuses a header that is not STUN, a length that disagrees with the
// buffer, and an attribute running past the end; it keeps unknown attributes (RFC 8489 §6.3 leaves
// unknown comprehension-optional ones to be ignored and comprehension-required ones to the caller,
// see unknown_comprehension_required()). Nothing is verified at decode time: integrity and
// fingerprint are checked on request. Every failure is a StunError value.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace glacis::stun {

using SocketAddr = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554e;
inline constexpr std::size_t HEADER_SIZE = 20;

enum class Method : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,  // TURN (RFC 8656)
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

enum class Class : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

struct MessageType {
  std::uint16_t method = 0;  // 12-bit method number (a Method or any other)
  Class cls = Class::Request;
  MessageType() = default;
  constexpr MessageType(Method m, Class c) : method(static_cast<std::uint16_t>(m)), cls(c) {}
  constexpr MessageType(std::uint16_t m, Class c) : method(m), cls(c) {}
  // The 14-bit wire value with the class bits interleaved (RFC 8489 §5).
  std::uint16_t value() const;
  static MessageType from_value(std::uint16_t v);
  friend bool operator==(const MessageType&, const MessageType&) = default;
};

inline constexpr MessageType BINDING_REQUEST{Method::Binding, Class::Request};
inline constexpr MessageType BINDING_SUCCESS{Method::Binding, Class::SuccessResponse};
inline constexpr MessageType BINDING_ERROR{Method::Binding, Class::ErrorResponse};

using TransactionId = std::array<std::uint8_t, 12>;
// 96 bits from the system CSPRNG (RFC 8489 §6: uniformly and randomly chosen).
TransactionId new_transaction_id();
std::string to_hex(const TransactionId& id);

namespace attr {
inline constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t USERNAME = 0x0006;
inline constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t ERROR_CODE = 0x0009;
inline constexpr std::uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr std::uint16_t CHANNEL_NUMBER = 0x000C;
inline constexpr std::uint16_t LIFETIME = 0x000D;
inline constexpr std::uint16_t XOR_PEER_ADDRESS = 0x0012;
inline constexpr std::uint16_t DATA = 0x0013;
inline constexpr std::uint16_t REALM = 0x0014;
inline constexpr std::uint16_t NONCE = 0x0015;
inline constexpr std::uint16_t XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr std::uint16_t REQUESTED_TRANSPORT = 0x0019;
inline constexpr std::uint16_t DONT_FRAGMENT = 0x001A;
inline constexpr std::uint16_t MESSAGE_INTEGRITY_SHA256 = 0x001C;
inline constexpr std::uint16_t USERHASH = 0x001E;
inline constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t PRIORITY = 0x0024;
inline constexpr std::uint16_t USE_CANDIDATE = 0x0025;
inline constexpr std::uint16_t SOFTWARE = 0x8022;
inline constexpr std::uint16_t ALTERNATE_SERVER = 0x8023;
inline constexpr std::uint16_t FINGERPRINT = 0x8028;
inline constexpr std::uint16_t ICE_CONTROLLED = 0x8029;
inline constexpr std::uint16_t ICE_CONTROLLING = 0x802A;
// 0x0000-0x7FFF must be understood by the receiver (RFC 8489 §14).
constexpr bool comprehension_required(std::uint16_t t) { return t < 0x8000; }
}  // namespace attr

enum class StunErrorKind : std::uint8_t {
  NotStun,             // header: top bits, magic cookie or length alignment wrong
  Truncated,           // shorter than the header or than its length field says
  BadAttribute,        // an attribute runs past the message end
  AttributeNotFound,
  BadValue,            // an attribute's value has the wrong size or content
  IntegrityMismatch,
  FingerprintMismatch,
  TooLarge,            // building beyond 65535 bytes of attributes
};

struct StunError {
  StunErrorKind kind;
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const StunError& a, StunErrorKind k) { return a.kind == k; }
};

template <class T>
using StunResult = std::expected<T, StunError>;

struct Attribute {
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // value length without padding
  std::size_t offset = 0;    // of the value, in Message::bytes()
};

struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
};

class Message {
 public:
  // A new message with the header written and no attributes.
  Message(MessageType type, TransactionId tid);
  // A request or indication with a fresh transaction id.
  explicit Message(MessageType type) : Message(type, new_transaction_id()) {}

  static StunResult<Message> decode(ByteView packet);

  MessageType type() const { return type_; }
  const TransactionId& transaction_id() const { return tid_; }
  const Bytes& bytes() const { return raw_; }
  const std::vector<Attribute>& attributes() const { return attrs_; }

  bool contains(std::uint16_t type) const;
  // The value of the first attribute of that type.
  std::optional<ByteView> get(std::uint16_t type) const;
  // Types in 0x0000-0x7FFF that this codec does not know (for a 420 answer, RFC 8489 §6.3.1).
  std::vector<std::uint16_t> unknown_comprehension_required() const;

  // Appends one attribute (padded to 4 bytes with zeros). TooLarge when the message would exceed
  // the 16-bit length.
  StunResult<void> add(std::uint16_t type, ByteView value);

  // ---- typed attributes. Readers fail with AttributeNotFound or BadValue.
  StunResult<void> add_username(std::string_view u);  // ≤ 509 bytes (RFC 8489 §14.3)
  StunResult<std::string> username() const;
  StunResult<void> add_software(std::string_view s);
  StunResult<std::string> software() const;
  StunResult<void> add_realm(std::string_view r);
  StunResult<std::string> realm() const;
  StunResult<void> add_nonce(std::string_view n);
  StunResult<std::string> nonce() const;

  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS share one encoding (RFC 8489 §14.2).
  StunResult<void> add_xor_address(std::uint16_t type, const SocketAddr& a);
  StunResult<SocketAddr> xor_address(std::uint16_t type) const;
  StunResult<void> add_xor_mapped_address(const SocketAddr& a) { return add_xor_address(attr::XOR_MAPPED_ADDRESS, a); }
  StunResult<SocketAddr> xor_mapped_address() const { return xor_address(attr::XOR_MAPPED_ADDRESS); }
  StunResult<SocketAddr> mapped_address() const;  // the plain MAPPED-ADDRESS of old servers

  StunResult<void> add_u32(std::uint16_t type, std::uint32_t v);
  StunResult<std::uint32_t> u32(std::uint16_t type) const;
  StunResult<void> add_u64(std::uint16_t type, std::uint64_t v);
  StunResult<std::uint64_t> u64(std::uint16_t type) const;
  StunResult<void> add_priority(std::uint32_t p) { return add_u32(attr::PRIORITY, p); }
  StunResult<std::uint32_t> priority() const { return u32(attr::PRIORITY); }
  StunResult<void> add_use_candidate() { return add(attr::USE_CANDIDATE, {}); }
  bool use_candidate() const { return contains(attr::USE_CANDIDATE); }
  StunResult<void> add_ice_controlling(std::uint64_t tie) { return add_u64(attr::ICE_CONTROLLING, tie); }
  StunResult<std::uint64_t> ice_controlling() const { return u64(attr::ICE_CONTROLLING); }
  StunResult<void> add_ice_controlled(std::uint64_t tie) { return add_u64(attr::ICE_CONTROLLED, tie); }
  StunResult<std::uint64_t> ice_controlled() const { return u64(attr::ICE_CONTROLLED); }
  StunResult<void> add_lifetime(std::uint32_t seconds) { return add_u32(attr::LIFETIME, seconds); }
  StunResult<std::uint32_t> lifetime() const { return u32(attr::LIFETIME); }
  // REQUESTED-TRANSPORT: protocol number (17 = UDP) then 3 reserved bytes.
  StunResult<void> add_requested_transport(std::uint8_t protocol);
  StunResult<std::uint8_t> requested_transport() const;
  // CHANNEL-NUMBER: 16-bit number then 2 reserved bytes.
  StunResult<void> add_channel_number(std::uint16_t n);
  StunResult<std::uint16_t> channel_number() const;
  StunResult<void> add_data(ByteView d) { return add(attr::DATA, d); }
  StunResult<ByteView> data() const;

  StunResult<void> add_error_code(int code, std::string_view reason);  // code 300..699
  StunResult<ErrorCode> error_code() const;

  // MESSAGE-INTEGRITY: HMAC-SHA1 over the message up to the attribute, with the length field
  // counting through it (RFC 8489 §14.5). `key` is the short-term password's bytes or the
  // long-term key (long_term_key()).
  StunResult<void> add_message_integrity(ByteView key);
  StunResult<void> add_message_integrity(std::string_view key) {
    return add_message_integrity(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }
  // Constant-time comparison; AttributeNotFound when absent, IntegrityMismatch when wrong.
  StunResult<void> check_message_integrity(ByteView key) const;
  StunResult<void> check_message_integrity(std::string_view key) const {
    return check_message_integrity(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }
  // FINGERPRINT: CRC-32 of the message before it, xor 0x5354554e (RFC 8489 §14.7). Must be last.
  StunResult<void> add_fingerprint();
  StunResult<void> check_fingerprint() const;

 private:
  Message() = default;
  void set_length(std::size_t attrs_len);
  MessageType type_;
  TransactionId tid_{};
  Bytes raw_;
  std::vector<Attribute> attrs_;
};

// The long-term credential key: MD5(username ":" realm ":" password) (RFC 8489 §9.2.2). The
// password should already have passed OpaqueString processing; this function hashes bytes as given.
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password);

// Quick demultiplexing test (RFC 7983 §7 and RFC 8489 §5): at least a header, the two top bits 0,
// the magic cookie, and a length that is a multiple of 4 and fits the packet. No attribute parsing.
bool is_stun_message(ByteView packet);

// CRC-32 (ISO-HDLC, the one FINGERPRINT uses).
std::uint32_t crc32(ByteView data);

}  // namespace glacis::stun
