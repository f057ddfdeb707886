/*
 * Encodes and decodes STUN messages. A Message keeps its complete wire form in raw_, and attrs_
 * indexes the attributes in it by offset; decode fills both from a datagram, and the typed setters
 * all go through add, which appends to both and updates the header's length field. Getters look up
 * the first attribute of a type and check its size before reading. When building, the order
 * matters: add_message_integrity covers just what is already there, and add_fingerprint has to
 * come last.
 */
#include "stun/message.hpp"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "rand/rand.hpp"
#include "util/crc.hpp"

namespace glacis::stun {
namespace {

constexpr std::size_t kAttrHeader = 4;
// The output size of SHA-1, which also sizes the HMAC buffers below.
constexpr std::size_t kIntegritySize = 20;
constexpr std::size_t kFingerprintSize = 4;
constexpr std::size_t kMaxUsername = 509;  // RFC 8489 §14.3
constexpr std::size_t kMaxText = 763;      // REALM, NONCE, SOFTWARE: fewer than 128 characters, ≤ 763 bytes

// These helpers read and write network byte order, high byte first, and check no bounds: the
// caller must know that the 2 or 4 bytes exist.
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t rd32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void wr16(std::uint8_t* p, std::uint16_t v) { p[0] = v >> 8; p[1] = v & 0xFF; }
void wr32(std::uint8_t* p, std::uint32_t v) { p[0] = v >> 24; p[1] = (v >> 16) & 0xFF; p[2] = (v >> 8) & 0xFF; p[3] = v & 0xFF; }

std::unexpected<StunError> err(StunErrorKind k, std::string t) { return std::unexpected(StunError{k, std::move(t)}); }

std::string attr_name(std::uint16_t t) {
  switch (t) {
    case attr::USERNAME: return "USERNAME";
    case attr::MESSAGE_INTEGRITY: return "MESSAGE-INTEGRITY";
    case attr::ERROR_CODE: return "ERROR-CODE";
    case attr::XOR_MAPPED_ADDRESS: return "XOR-MAPPED-ADDRESS";
    case attr::MAPPED_ADDRESS: return "MAPPED-ADDRESS";
    case attr::PRIORITY: return "PRIORITY";
    case attr::USE_CANDIDATE: return "USE-CANDIDATE";
    case attr::ICE_CONTROLLED: return "ICE-CONTROLLED";
    case attr::ICE_CONTROLLING: return "ICE-CONTROLLING";
    case attr::FINGERPRINT: return "FINGERPRINT";
    case attr::REALM: return "REALM";
    case attr::NONCE: return "NONCE";
    case attr::SOFTWARE: return "SOFTWARE";
    case attr::LIFETIME: return "LIFETIME";
    case attr::DATA: return "DATA";
    case attr::XOR_PEER_ADDRESS: return "XOR-PEER-ADDRESS";
    case attr::XOR_RELAYED_ADDRESS: return "XOR-RELAYED-ADDRESS";
    case attr::REQUESTED_TRANSPORT: return "REQUESTED-TRANSPORT";
    case attr::CHANNEL_NUMBER: return "CHANNEL-NUMBER";
    default: {
      char b[16];
      // Always six characters and the terminator, such as 0x8001, so 16 bytes are enough.
      std::snprintf(b, sizeof b, "0x%04x", t);
      return b;
    }
  }
}

// SOFTWARE, FINGERPRINT and the ICE role attributes are absent because they are
// comprehension-optional: the one caller tests comprehension_required first, so they never get
// this far. A newly supported comprehension-required type must be added here, or it will be
// reported as unknown.
bool known_attribute(std::uint16_t t) {
  switch (t) {
    case attr::MAPPED_ADDRESS: case attr::USERNAME: case attr::MESSAGE_INTEGRITY: case attr::ERROR_CODE:
    case attr::UNKNOWN_ATTRIBUTES: case attr::CHANNEL_NUMBER: case attr::LIFETIME: case attr::XOR_PEER_ADDRESS:
    case attr::DATA: case attr::REALM: case attr::NONCE: case attr::XOR_RELAYED_ADDRESS:
    case attr::REQUESTED_TRANSPORT: case attr::DONT_FRAGMENT: case attr::MESSAGE_INTEGRITY_SHA256:
    case attr::USERHASH: case attr::XOR_MAPPED_ADDRESS: case attr::PRIORITY: case attr::USE_CANDIDATE:
      return true;
    default: return false;
  }
}

// HMAC-SHA1 (RFC 2104) over two parts, on a fetched digest and a per-thread context: the one-shot
// HMAC() of OpenSSL 3 fetches its algorithm on every call, which costs more than the hashing.
std::array<std::uint8_t, kIntegritySize> hmac_sha1(ByteView key, ByteView part1, ByteView part2 = {}) {
  // Fetched on the first call and shared by all threads from then on; the initialisation of a
  // function-local static is thread-safe.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(c); }
  };
  // One context per thread lets calls run in parallel without a lock. Its destructor frees it when
  // the thread ends.
  thread_local Ctx ctx;
  constexpr std::size_t kBlock = 64;
  std::uint8_t k[kBlock] = {};
  unsigned int len = 0;
  // HMAC works on a key of exactly one block. A longer key is replaced by its digest, so 70 bytes
  // become 20 bytes and 44 zeros; a shorter one is padded with the zeros already in k.
  if (key.size() > kBlock) {
    EVP_DigestInit_ex2(ctx.c, md, nullptr);
    EVP_DigestUpdate(ctx.c, key.data(), key.size());
    EVP_DigestFinal_ex(ctx.c, k, &len);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  std::uint8_t inner[kIntegritySize];
  // Initialising again resets the context, so the same one serves the key digest, the inner hash
  // and the outer hash in turn.
  EVP_DigestInit_ex2(ctx.c, md, nullptr);
  EVP_DigestUpdate(ctx.c, pad, kBlock);
  EVP_DigestUpdate(ctx.c, part1.data(), part1.size());
  // Hashing the parts one after the other gives the same result as hashing them joined.
  // check_message_integrity relies on this to put a changed header in front of the stored body
  // without copying the body.
  if (!part2.empty()) EVP_DigestUpdate(ctx.c, part2.data(), part2.size());
  EVP_DigestFinal_ex(ctx.c, inner, &len);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  std::array<std::uint8_t, kIntegritySize> out{};
  EVP_DigestInit_ex2(ctx.c, md, nullptr);
  EVP_DigestUpdate(ctx.c, pad, kBlock);
  EVP_DigestUpdate(ctx.c, inner, sizeof inner);
  EVP_DigestFinal_ex(ctx.c, out.data(), &len);
  // Both buffers hold key material. OPENSSL_cleanse is used because a plain memset on memory about
  // to go out of scope may be optimised away.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  return out;
}

}  // namespace

// Interleaves the two class bits with the method. Method 1 with class bits 10 gives 0x0001 |
// 0x0100 = 0x0101.
std::uint16_t MessageType::value() const {
  // M11..M7 C1 M6..M4 C0 M3..M0 (RFC 8489 §5)
  const std::uint16_t m = method & 0x0FFF;
  const auto c = static_cast<std::uint16_t>(cls);
  // Method bits 4 to 6 move up one place to make room for C0, bits 7 to 11 two places for C0 and
  // C1.
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                    ((c & 2) << 7));
}

// The inverse of value(): 0x0101 gives back method 1 and class bits 10. The top two bits of the
// input are ignored; decode has already rejected messages where they are set.
MessageType MessageType::from_value(std::uint16_t v) {
  const std::uint16_t m = static_cast<std::uint16_t>((v & 0x000F) | ((v >> 1) & 0x0070) | ((v >> 2) & 0x0F80));
  const auto c = static_cast<std::uint8_t>(((v >> 4) & 1) | ((v >> 7) & 2));
  return MessageType(m, static_cast<Class>(c));
}

// The ID ties an answer to its request, and it is also part of the mask for IPv6 addresses.
TransactionId new_transaction_id() {
  TransactionId id;
  fill_random(id.data(), id.size());
  return id;
}

// Two lowercase digits per byte, high half first, with leading zeros kept: 0x0A becomes 0a.
std::string to_hex(const TransactionId& id) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (auto b : id) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

// The constant is the bit-reversed form of the common CRC-32 polynomial, which suits an algorithm
// that takes the low bit first.
std::uint32_t crc32(ByteView data) { return util::crc32_reflected<0xEDB88320u>(data); }

// A cheap test on the header alone. Attributes are not looked at, so decode can still fail on a
// datagram that passes. Bytes after the stated length are allowed, as in decode.
bool is_stun_message(ByteView p) {
  // Must come first, since the reads below rely on a full header being present.
  if (p.size() < HEADER_SIZE) return false;
  // STUN messages start with two zero bits; ChannelData does not, which tells them apart on a
  // shared port.
  if ((p[0] & 0xC0) != 0) return false;
  if (rd32(p.data() + 4) != MAGIC_COOKIE) return false;
  const std::size_t len = rd16(p.data() + 2);
  return len % 4 == 0 && HEADER_SIZE + len <= p.size();
}

// The buffer starts zeroed, so the length field is already right for a message without attributes.
Message::Message(MessageType type, TransactionId tid) : type_(type), tid_(tid), raw_(HEADER_SIZE, 0) {
  wr16(raw_.data(), type.value());
  wr32(raw_.data() + 4, MAGIC_COOKIE);
  std::memcpy(raw_.data() + 8, tid.data(), tid.size());
}

// Changes the header only. The cast would silently drop high bits, so callers first make sure that
// the value is at most 0xFFFF.
void Message::set_length(std::size_t attrs_len) { wr16(raw_.data() + 2, static_cast<std::uint16_t>(attrs_len)); }

// Checks the header, copies the message and then walks the attributes once, recording where each
// value lies. The result owns its bytes, so the caller may reuse the receive buffer. Attribute
// values are not examined here; that is left to the getters.
StunResult<Message> Message::decode(ByteView p) {
  if (p.size() < HEADER_SIZE) return err(StunErrorKind::Truncated, "stun: message shorter than its header");
  if ((p[0] & 0xC0) != 0 || rd32(p.data() + 4) != MAGIC_COOKIE)
    return err(StunErrorKind::NotStun, "stun: not a STUN message");
  const std::size_t len = rd16(p.data() + 2);
  if (len % 4 != 0) return err(StunErrorKind::NotStun, "stun: message length not a multiple of 4");
  // Without this check the copy below would read past the datagram.
  if (HEADER_SIZE + len > p.size()) return err(StunErrorKind::Truncated, "stun: message truncated");
  Message m;
  m.type_ = MessageType::from_value(rd16(p.data()));
  std::memcpy(m.tid_.data(), p.data() + 8, m.tid_.size());
  // Trailing bytes after the stated length (a datagram with padding from a broken peer) are dropped.
  m.raw_.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(HEADER_SIZE + len));
  std::size_t off = HEADER_SIZE;
  const std::size_t end = HEADER_SIZE + len;
  while (off < end) {
    if (end - off < kAttrHeader) return err(StunErrorKind::BadAttribute, "stun: attribute header truncated");
    const std::uint16_t t = rd16(m.raw_.data() + off);
    const std::uint16_t alen = rd16(m.raw_.data() + off + 2);
    // Values are padded to a multiple of 4: a length of 5 takes up 8 bytes. Widening first keeps a
    // length near 0xFFFF from wrapping in 16 bits.
    const std::size_t padded = (static_cast<std::size_t>(alen) + 3) & ~std::size_t{3};
    // Compares with the room left after the attribute header. The check above ensures that this
    // subtraction cannot go below zero.
    if (padded > end - off - kAttrHeader)
      return err(StunErrorKind::BadAttribute, "stun: attribute " + attr_name(t) + " runs past the message end");
    // Stores the unpadded length, and an offset instead of a pointer, so the entry stays valid
    // when raw_ is reallocated or the message is copied.
    m.attrs_.push_back(Attribute{t, alen, off + kAttrHeader});
    off += kAttrHeader + padded;
  }
  return m;
}

bool Message::contains(std::uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.type == type) return true;
  return false;
}

// Duplicates are legal input and the first one counts. The view points into raw_, so a later add
// may invalidate it.
std::optional<ByteView> Message::get(std::uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.type == type) return ByteView(raw_.data() + a.offset, a.length);
  return std::nullopt;
}

// Keeps message order and repeats a type that occurs more than once.
std::vector<std::uint16_t> Message::unknown_comprehension_required() const {
  std::vector<std::uint16_t> out;
  for (const auto& a : attrs_)
    if (attr::comprehension_required(a.type) && !known_attribute(a.type)) out.push_back(a.type);
  return out;
}

// Appends header, value and zero padding. A 5-byte value adds 4 + 8 = 12 bytes, while the
// attribute's own length field says 5. The value must not be a view into this same message,
// because the resize may move raw_ before the bytes are copied.
StunResult<void> Message::add(std::uint16_t type, ByteView value) {
  const std::size_t padded = (value.size() + 3) & ~std::size_t{3};
  const std::size_t new_len = raw_.size() - HEADER_SIZE + kAttrHeader + padded;
  // Tested before anything is changed, so a refused attribute leaves the message as it was.
  if (value.size() > 0xFFFF || new_len > 0xFFFF) return err(StunErrorKind::TooLarge, "stun: message too large");
  const std::size_t off = raw_.size();
  raw_.resize(off + kAttrHeader + padded, 0);
  wr16(raw_.data() + off, type);
  wr16(raw_.data() + off + 2, static_cast<std::uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(raw_.data() + off + kAttrHeader, value.data(), value.size());
  attrs_.push_back(Attribute{type, static_cast<std::uint16_t>(value.size()), off + kAttrHeader});
  set_length(new_len);
  return {};
}

namespace {
ByteView text_view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
}  // namespace

// Generates a setter and getter pair for each text attribute. The limit counts bytes and applies
// in both directions: the getter checks too, because decode accepts a value of any length that
// fits in the message.
#define GLACIS_STUN_TEXT_ATTR(fn, type, limit)                                                          \
  StunResult<void> Message::add_##fn(std::string_view v) {                                             \
    if (v.size() > (limit)) return err(StunErrorKind::BadValue, "stun: " + attr_name(type) + " too long"); \
    return add(type, text_view(v));                                                                     \
  }                                                                                                     \
  StunResult<std::string> Message::fn() const {                                                        \
    auto v = get(type);                                                                                 \
    if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute " + attr_name(type) + " not found"); \
    if (v->size() > (limit)) return err(StunErrorKind::BadValue, "stun: " + attr_name(type) + " too long"); \
    return std::string(v->begin(), v->end());                                                           \
  }
GLACIS_STUN_TEXT_ATTR(username, attr::USERNAME, kMaxUsername)
GLACIS_STUN_TEXT_ATTR(software, attr::SOFTWARE, kMaxText)
GLACIS_STUN_TEXT_ATTR(realm, attr::REALM, kMaxText)
GLACIS_STUN_TEXT_ATTR(nonce, attr::NONCE, kMaxText)
#undef GLACIS_STUN_TEXT_ATTR

StunResult<void> Message::add_xor_address(std::uint16_t type, const SocketAddr& a) {
  // Sized for IPv6: 4 bytes of family and port, then 16 of address. IPv4 uses the first 8.
  std::uint8_t v[20] = {};
  // The port is masked with the upper half of the cookie: 40000 = 0x9C40 becomes 0x9C40 ^ 0x2112 =
  // 0xBD52.
  const std::uint16_t xport = a.port() ^ static_cast<std::uint16_t>(MAGIC_COOKIE >> 16);
  wr16(v + 2, xport);
  std::uint8_t mask[16];
  wr32(mask, MAGIC_COOKIE);
  std::memcpy(mask + 4, tid_.data(), tid_.size());
  if (a.address().is_v4()) {
    v[1] = 0x01;
    auto b = a.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) v[4 + i] = b[i] ^ mask[i];
    return add(type, ByteView(v, 8));
  }
  v[1] = 0x02;
  auto b = a.address().to_v6().to_bytes();
  for (int i = 0; i < 16; ++i) v[4 + i] = b[i] ^ mask[i];
  return add(type, ByteView(v, 20));
}

namespace {
// Parses both the masked and the plain address form; the masks decide which. The mask must have 16
// bytes, all of which are used for IPv6. The first value byte is not checked.
StunResult<SocketAddr> read_address(ByteView v, const std::uint8_t* mask, std::uint16_t port_mask, std::uint16_t type) {
  if (v.size() < 4) return err(StunErrorKind::BadValue, "stun: " + attr_name(type) + " too short");
  const std::uint8_t family = v[1];
  const std::uint16_t port = rd16(v.data() + 2) ^ port_mask;
  if (family == 0x01) {
    // The length has to be exact, so a value whose family and size disagree is refused instead of
    // being read in part.
    if (v.size() != 8) return err(StunErrorKind::BadValue, "stun: " + attr_name(type) + " has a bad IPv4 length");
    boost::asio::ip::address_v4::bytes_type b;
    for (int i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
    return SocketAddr(boost::asio::ip::address_v4(b), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return err(StunErrorKind::BadValue, "stun: " + attr_name(type) + " has a bad IPv6 length");
    boost::asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
    return SocketAddr(boost::asio::ip::address_v6(b), port);
  }
  return err(StunErrorKind::BadValue, "stun: " + attr_name(type) + " has an unknown address family");
}
}  // namespace

StunResult<SocketAddr> Message::xor_address(std::uint16_t type) const {
  auto v = get(type);
  if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute " + attr_name(type) + " not found");
  std::uint8_t mask[16];
  wr32(mask, MAGIC_COOKIE);
  // Must be the same mask that add_xor_address builds, or the address comes out wrong without an
  // error.
  std::memcpy(mask + 4, tid_.data(), tid_.size());
  return read_address(*v, mask, static_cast<std::uint16_t>(MAGIC_COOKIE >> 16), type);
}

StunResult<SocketAddr> Message::mapped_address() const {
  auto v = get(attr::MAPPED_ADDRESS);
  if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute MAPPED-ADDRESS not found");
  // XOR with zero changes nothing, so the plain form can share the parser.
  static const std::uint8_t zero[16] = {};
  return read_address(*v, zero, 0, attr::MAPPED_ADDRESS);
}

StunResult<void> Message::add_u32(std::uint16_t type, std::uint32_t v) {
  std::uint8_t b[4];
  wr32(b, v);
  return add(type, ByteView(b, 4));
}
StunResult<std::uint32_t> Message::u32(std::uint16_t type) const {
  auto v = get(type);
  if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute " + attr_name(type) + " not found");
  // The exact size is required before rd32, which does no checking of its own.
  if (v->size() != 4) return err(StunErrorKind::BadValue, "stun: " + attr_name(type) + " must be 4 bytes");
  return rd32(v->data());
}
StunResult<void> Message::add_u64(std::uint16_t type, std::uint64_t v) {
  std::uint8_t b[8];
  // The high half goes first, so the eight bytes together are in network order.
  wr32(b, static_cast<std::uint32_t>(v >> 32));
  wr32(b + 4, static_cast<std::uint32_t>(v));
  return add(type, ByteView(b, 8));
}
StunResult<std::uint64_t> Message::u64(std::uint16_t type) const {
  auto v = get(type);
  if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute " + attr_name(type) + " not found");
  if (v->size() != 8) return err(StunErrorKind::BadValue, "stun: " + attr_name(type) + " must be 8 bytes");
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{rd32(v->data())} << 32) | rd32(v->data() + 4);
}

StunResult<void> Message::add_requested_transport(std::uint8_t protocol) {
  // The protocol number sits in the first byte and three zero bytes follow: UDP, 17, is sent as 11
  // 00 00 00.
  const std::uint8_t b[4] = {protocol, 0, 0, 0};
  return add(attr::REQUESTED_TRANSPORT, ByteView(b, 4));
}
StunResult<std::uint8_t> Message::requested_transport() const {
  auto v = get(attr::REQUESTED_TRANSPORT);
  if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute REQUESTED-TRANSPORT not found");
  if (v->size() != 4) return err(StunErrorKind::BadValue, "stun: REQUESTED-TRANSPORT must be 4 bytes");
  // The three bytes after the protocol are ignored.
  return (*v)[0];
}
StunResult<void> Message::add_channel_number(std::uint16_t n) {
  // The number fills the first two bytes and the rest stay zero: 0x4000 becomes 40 00 00 00.
  std::uint8_t b[4] = {};
  wr16(b, n);
  return add(attr::CHANNEL_NUMBER, ByteView(b, 4));
}
StunResult<std::uint16_t> Message::channel_number() const {
  auto v = get(attr::CHANNEL_NUMBER);
  if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute CHANNEL-NUMBER not found");
  if (v->size() != 4) return err(StunErrorKind::BadValue, "stun: CHANNEL-NUMBER must be 4 bytes");
  return rd16(v->data());
}
StunResult<ByteView> Message::data() const {
  auto v = get(attr::DATA);
  if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute DATA not found");
  // A view without a copy, usable only while this message lives and is not added to.
  return *v;
}

// Splits the code into hundreds and remainder, so 438 is stored as 4 and 38, with the reason text
// after them.
StunResult<void> Message::add_error_code(int code, std::string_view reason) {
  if (code < 300 || code > 699) return err(StunErrorKind::BadValue, "stun: ERROR-CODE out of range");
  if (reason.size() > kMaxText) return err(StunErrorKind::BadValue, "stun: ERROR-CODE reason too long");
  std::vector<std::uint8_t> v(4 + reason.size());
  v[2] = static_cast<std::uint8_t>(code / 100);
  v[3] = static_cast<std::uint8_t>(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return add(attr::ERROR_CODE, v);
}
StunResult<ErrorCode> Message::error_code() const {
  auto v = get(attr::ERROR_CODE);
  if (!v) return err(StunErrorKind::AttributeNotFound, "stun: attribute ERROR-CODE not found");
  if (v->size() < 4) return err(StunErrorKind::BadValue, "stun: ERROR-CODE too short");
  // Only the low three bits of the byte carry the class; the bits above it are masked off, not
  // rejected.
  const int cls = (*v)[2] & 0x07, num = (*v)[3];
  // A remainder above 99 would spill into the next class: 4 and 120 would read as 520.
  if (cls < 3 || cls > 6 || num > 99) return err(StunErrorKind::BadValue, "stun: ERROR-CODE out of range");
  return ErrorCode{cls * 100 + num, std::string(v->begin() + 4, v->end())};
}

// Covers the attributes present at the time of the call, so those to be protected must be added
// before it.
StunResult<void> Message::add_message_integrity(ByteView key) {
  // The length field must already count the integrity attribute when the HMAC is computed.
  const std::size_t len_with = raw_.size() - HEADER_SIZE + kAttrHeader + kIntegritySize;
  if (len_with > 0xFFFF) return err(StunErrorKind::TooLarge, "stun: message too large");
  // On a message with no attributes the field reads 24 while the HMAC is computed, goes back to 0,
  // and becomes 24 again once add has appended the attribute.
  set_length(len_with);
  auto mac = hmac_sha1(key, raw_);
  set_length(raw_.size() - HEADER_SIZE);
  return add(attr::MESSAGE_INTEGRITY, mac);
}

StunResult<void> Message::check_message_integrity(ByteView key) const {
  const Attribute* mi = nullptr;
  // Takes the first one, in line with get.
  for (const auto& a : attrs_)
    if (a.type == attr::MESSAGE_INTEGRITY) { mi = &a; break; }
  if (!mi) return err(StunErrorKind::AttributeNotFound, "stun: attribute MESSAGE-INTEGRITY not found");
  if (mi->length != kIntegritySize) return err(StunErrorKind::BadValue, "stun: MESSAGE-INTEGRITY must be 20 bytes");
  // Only what precedes the attribute is covered; attributes after it (FINGERPRINT) are ignored
  // (RFC 8489 §14.5), and the length field is adjusted to end just after it.
  const std::size_t covered = mi->offset - kAttrHeader;
  // The length is changed in a copy, since the method is const and the stored field may also count
  // later attributes. With 32 bytes covered, the copy gets 32 - 20 + 24 = 36, whereas a
  // FINGERPRINT behind it makes the stored field 44.
  std::uint8_t header[HEADER_SIZE];
  std::memcpy(header, raw_.data(), HEADER_SIZE);
  wr16(header + 2, static_cast<std::uint16_t>(covered - HEADER_SIZE + kAttrHeader + kIntegritySize));
  auto mac = hmac_sha1(key, ByteView(header, HEADER_SIZE), ByteView(raw_.data() + HEADER_SIZE, covered - HEADER_SIZE));
  // Compares in constant time, so the duration does not show how many leading bytes matched. The
  // length check above keeps the read inside raw_.
  if (CRYPTO_memcmp(mac.data(), raw_.data() + mi->offset, kIntegritySize) != 0)
    return err(StunErrorKind::IntegrityMismatch, "stun: integrity check failed");
  return {};
}

// Uses the same order as add_message_integrity: count the attribute in the length field, compute,
// put the field back, append. Adding anything afterwards makes check_fingerprint fail.
StunResult<void> Message::add_fingerprint() {
  const std::size_t len_with = raw_.size() - HEADER_SIZE + kAttrHeader + kFingerprintSize;
  if (len_with > 0xFFFF) return err(StunErrorKind::TooLarge, "stun: message too large");
  set_length(len_with);
  const std::uint32_t fp = crc32(raw_) ^ FINGERPRINT_XOR;
  set_length(raw_.size() - HEADER_SIZE);
  std::uint8_t b[4];
  wr32(b, fp);
  return add(attr::FINGERPRINT, ByteView(b, 4));
}

StunResult<void> Message::check_fingerprint() const {
  if (attrs_.empty() || attrs_.back().type != attr::FINGERPRINT) {
    // Tells a misplaced fingerprint apart from a missing one, so that callers can treat the
    // attribute as optional without accepting a message that has it in the wrong place.
    if (contains(attr::FINGERPRINT)) return err(StunErrorKind::BadValue, "stun: FINGERPRINT is not the last attribute");
    return err(StunErrorKind::AttributeNotFound, "stun: attribute FINGERPRINT not found");
  }
  const Attribute& fa = attrs_.back();
  if (fa.length != kFingerprintSize) return err(StunErrorKind::BadValue, "stun: FINGERPRINT must be 4 bytes");
  // No header copy is needed here: the fingerprint is the last attribute, so the stored length
  // already ends just after it, as it did when the CRC was made.
  const std::uint32_t want = crc32(ByteView(raw_.data(), fa.offset - kAttrHeader)) ^ FINGERPRINT_XOR;
  if (rd32(raw_.data() + fa.offset) != want) return err(StunErrorKind::FingerprintMismatch, "stun: fingerprint mismatch");
  return {};
}

// Hashes username:realm:password with MD5 into the 16-byte key of STUN's long-term credentials,
// which can be passed as the key to the message integrity methods.
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
  std::array<std::uint8_t, 16> out{};
  std::string in;
  // Space for the three parts and two colons is taken up front, so that appending does not
  // reallocate and leave a copy of the password in freed memory.
  in.reserve(username.size() + realm.size() + password.size() + 2);
  in.append(username).append(":").append(realm).append(":").append(password);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr);
  // Wipes the joined text, which contains the password, before the string releases its memory.
  OPENSSL_cleanse(in.data(), in.size());
  return out;
}

}  // namespace glacis::stun
