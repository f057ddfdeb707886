#include "srtp/session.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "srtp/kdf.hpp"

namespace rtc::srtp {

namespace {

using detail::Label;

constexpr std::size_t KEY_LEN = 16;
constexpr std::size_t KDF_SALT_LEN = 14;  // the AES-CM PRF's salt, and the AES-CM session salt
constexpr std::size_t GCM_SALT_LEN = 12;
constexpr std::size_t GCM_TAG_LEN = 16;
constexpr std::size_t HMAC_KEY_LEN = 20;
constexpr std::size_t HMAC_TAG_LEN = 10;  // HMAC-SHA1 truncated to 80 bits
constexpr std::size_t SHA1_LEN = 20;
constexpr std::size_t RTP_HEADER_LEN = 12;
constexpr std::size_t RTCP_HEADER_LEN = 8;   // up to and with the sender SSRC
constexpr std::size_t SRTCP_INDEX_LEN = 4;   // the E flag and the 31-bit SRTCP index
constexpr std::uint32_t SRTCP_E_FLAG = 0x80000000u;
constexpr std::uint32_t SRTCP_INDEX_MASK = 0x7fffffffu;
// Neither a UDP datagram nor an RFC 4571 frame carries more. It also keeps AES-CM's key stream
// within the 16-bit block counter of the IV (RFC 3711 §4.1.1).
constexpr std::size_t MAX_PACKET_LEN = 0xffff;
// SSRCs per direction; a packet of one more is refused (Failed) instead of evicting one. Evicting
// forgets a stream's rollover counter and replay window: outbound that would reuse key stream
// under the same IV, inbound it would accept that stream's old packets again. A peer connection
// here carries a handful of SSRCs.
constexpr std::size_t MAX_STREAMS = 64;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// XORs the low `n` bytes of `v`, big-endian, into p[0..n).
void xor_be(std::uint8_t* p, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] ^= static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// The length of the RTP header with its CSRCs and header extension (RFC 3550 §5.1, §5.3.1), or
// Malformed when they run past `len`.
std::expected<std::size_t, SrtpError> rtp_header_length(const std::uint8_t* p, std::size_t len) {
  if (len < RTP_HEADER_LEN) return std::unexpected(SrtpError::Malformed);
  std::size_t n = RTP_HEADER_LEN + 4 * std::size_t{p[0] & 0x0fu};
  if (p[0] & 0x10u) {
    if (len < n + 4) return std::unexpected(SrtpError::Malformed);
    n += 4 + 4 * std::size_t{get16(p + n + 2)};
  }
  if (len < n) return std::unexpected(SrtpError::Malformed);
  return n;
}

// An RTP stream's packet index and replay window (RFC 3711 §3.3.1, §3.3.2). `index` is the highest
// accepted, ROC << 16 | SEQ; bit k of `seen` is set when index - k was accepted.
struct RtpWindow {
  static constexpr std::int64_t SIZE = 128;
  std::uint64_t index = 0;
  std::bitset<SIZE> seen;

  struct Estimate {
    std::uint64_t index;
    std::int64_t delta;  // from `index` above
    std::uint32_t roc() const { return static_cast<std::uint32_t>(index >> 16); }
  };

  // RFC 3711 Appendix A, as libsrtp has it: until the stream is past half of its first ROC the
  // ROC is taken as 0, so a stream starting high never guesses one below 0.
  Estimate estimate(std::uint16_t seq) const {
    constexpr std::int64_t HALF = 1 << 15, FULL = 1 << 16;
    if (index <= static_cast<std::uint64_t>(HALF))
      return {seq, std::int64_t{seq} - static_cast<std::int64_t>(index)};
    const auto roc = static_cast<std::uint32_t>(index >> 16);
    const std::int64_t local = index & 0xffff, s = seq;
    std::uint32_t guess = roc;
    std::int64_t delta = s - local;
    if (local < HALF) {
      if (s - local > HALF) {
        guess = roc - 1;
        delta -= FULL;
      }
    } else if (local - HALF > s) {
      guess = roc + 1;
      delta += FULL;
    }
    return {std::uint64_t{guess} << 16 | seq, delta};
  }
  // Ahead of the highest, or inside the window and not seen yet.
  bool fresh(const Estimate& e) const {
    return e.delta > 0 || (e.delta > -SIZE && !seen.test(static_cast<std::size_t>(-e.delta)));
  }
  void accept(const Estimate& e) {
    if (e.delta > 0) {
      index = e.index;
      seen <<= static_cast<std::size_t>(std::min(e.delta, SIZE));
      seen.set(0);
    } else {
      seen.set(static_cast<std::size_t>(-e.delta));
    }
  }
};

// An SRTCP stream's replay window (RFC 3711 §3.3.2) over the explicit index: bit i of `seen` is
// set when start + i was accepted; the window ends at the highest accepted.
struct RtcpWindow {
  static constexpr std::uint32_t SIZE = 128;
  std::uint32_t start = 0;  // at most 2^31, so start + SIZE cannot overflow
  std::bitset<SIZE> seen;

  std::expected<void, SrtpError> check(std::uint32_t i) const {
    if (i >= start + SIZE) return {};
    if (i < start || seen.test(i - start)) return std::unexpected(SrtpError::Replayed);
    return {};
  }
  void accept(std::uint32_t i) {
    const std::uint32_t d = i - start;
    if (d < SIZE) {
      seen.set(d);
      return;
    }
    const std::uint32_t shift = d - (SIZE - 1);
    seen >>= std::min(shift, SIZE);
    seen.set(SIZE - 1);
    start += shift;
  }
};

struct Stream {
  std::uint32_t ssrc = 0;
  RtpWindow rtp;
  RtcpWindow rtcp;              // inbound
  std::uint32_t rtcp_sent = 0;  // outbound: the last SRTCP index used; the first is 1
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using Mac = std::unique_ptr<EVP_MAC_CTX, MacFree>;

// Wipes a local copy of key material when it goes out of scope, however the scope is left.
struct Wipe {
  void* p;
  std::size_t n;
  ~Wipe() { OPENSSL_cleanse(p, n); }
};

}  // namespace

namespace detail {

std::expected<void, std::string> derive_session_key(std::span<const std::uint8_t, 16> master_key,
                                                    std::span<const std::uint8_t, 14> master_salt, Label label,
                                                    std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 16> iv{};
  std::copy(master_salt.begin(), master_salt.end(), iv.begin());
  iv[7] ^= static_cast<std::uint8_t>(label);  // label << 48 within the 112-bit salt
  Cipher c(EVP_CIPHER_CTX_new());
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  int n = 0;
  if (!c || out.size() > 16 * 0xffff ||
      EVP_EncryptInit_ex2(c.get(), EVP_aes_128_ctr(), master_key.data(), iv.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &n, out.data(), static_cast<int>(out.size())) != 1)
    return std::unexpected(std::string("SRTP key derivation failed"));
  return {};
}

}  // namespace detail

// One direction: its session keys, kept in cipher and MAC contexts keyed once, and its streams.
struct SrtpSession::Ctx {
  bool gcm = true;
  Cipher rtp_cipher, rtcp_cipher;  // AES-128-GCM, or AES-128-CTR
  Mac rtp_mac, rtcp_mac;           // HMAC-SHA1, the AES-CM profile only
  std::array<std::uint8_t, KDF_SALT_LEN> rtp_salt{}, rtcp_salt{};  // GCM uses the first 12
  std::vector<Stream> streams;
  std::size_t last = 0;  // the stream the previous packet used: most packets are of the same one

  ~Ctx() {
    OPENSSL_cleanse(rtp_salt.data(), rtp_salt.size());
    OPENSSL_cleanse(rtcp_salt.data(), rtcp_salt.size());
  }

  std::size_t tag_len() const { return gcm ? GCM_TAG_LEN : HMAC_TAG_LEN; }

  Stream* find(std::uint32_t ssrc) {
    if (last < streams.size() && streams[last].ssrc == ssrc) return &streams[last];
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (streams[i].ssrc == ssrc) {
        last = i;
        return &streams[i];
      }
    return nullptr;
  }
  Stream* add(std::uint32_t ssrc) {
    if (streams.size() >= MAX_STREAMS) return nullptr;
    streams.emplace_back().ssrc = ssrc;
    last = streams.size() - 1;
    return &streams.back();
  }

  // HMAC-SHA1 over a, then b, into `tag`, all 20 bytes (the callers keep the first 10).
  static bool hmac(EVP_MAC_CTX* m, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                   std::uint8_t (&tag)[SHA1_LEN]) {
    std::size_t n = 0;
    return EVP_MAC_init(m, nullptr, 0, nullptr) == 1 && EVP_MAC_update(m, a.data(), a.size()) == 1 &&
           (b.empty() || EVP_MAC_update(m, b.data(), b.size()) == 1) &&
           EVP_MAC_final(m, tag, &n, sizeof tag) == 1 && n == SHA1_LEN;
  }
  // Checks the HMAC_TAG_LEN bytes at `tag` against the HMAC-SHA1 of a, then b, in constant time.
  static std::expected<void, SrtpError> verify_hmac(EVP_MAC_CTX* m, std::span<const std::uint8_t> a,
                                                    std::span<const std::uint8_t> b, const std::uint8_t* tag) {
    std::uint8_t mac[SHA1_LEN];
    if (!hmac(m, a, b, mac)) return std::unexpected(SrtpError::Failed);
    const bool ok = CRYPTO_memcmp(mac, tag, HMAC_TAG_LEN) == 0;
    OPENSSL_cleanse(mac, sizeof mac);
    if (!ok) return std::unexpected(SrtpError::AuthFailed);
    return {};
  }

  // AES-GCM seal of p[0..len) in place, the AAD being `aad` then `aad2`; the tag goes to `tag`.
  static bool gcm_seal(EVP_CIPHER_CTX* c, const std::uint8_t* iv, std::span<const std::uint8_t> aad,
                       std::span<const std::uint8_t> aad2, std::uint8_t* p, std::size_t len, std::uint8_t* tag) {
    int n = 0;
    return EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1 &&
           EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
           (aad2.empty() || EVP_EncryptUpdate(c, nullptr, &n, aad2.data(), static_cast<int>(aad2.size())) == 1) &&
           EVP_EncryptUpdate(c, p, &n, p, static_cast<int>(len)) == 1 && EVP_EncryptFinal_ex(c, p + len, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, GCM_TAG_LEN, tag) == 1;
  }
  // The opening counterpart: AuthFailed when the tag does not verify (OpenSSL compares it in
  // constant time). p[0..len) is decrypted in place either way.
  static std::expected<void, SrtpError> gcm_open(EVP_CIPHER_CTX* c, const std::uint8_t* iv,
                                                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> aad2,
                                                 std::uint8_t* p, std::size_t len, const std::uint8_t* tag) {
    int n = 0;
    if (EVP_DecryptInit_ex2(c, nullptr, nullptr, iv, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, GCM_TAG_LEN, const_cast<std::uint8_t*>(tag)) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        (!aad2.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad2.data(), static_cast<int>(aad2.size())) != 1) ||
        EVP_DecryptUpdate(c, p, &n, p, static_cast<int>(len)) != 1)
      return std::unexpected(SrtpError::Failed);
    if (EVP_DecryptFinal_ex(c, p + len, &n) != 1) return std::unexpected(SrtpError::AuthFailed);
    return {};
  }
  // AES-CM: XORs the key stream from `iv` into p[0..len).
  static bool ctr(EVP_CIPHER_CTX* c, const std::uint8_t* iv, std::uint8_t* p, std::size_t len) {
    int n = 0;
    return EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1 &&
           EVP_EncryptUpdate(c, p, &n, p, static_cast<int>(len)) == 1;
  }

  // RFC 7714 §8.1: salt XOR (0x0000 || SSRC || ROC || SEQ), 12 bytes.
  // RFC 3711 §4.1.1: (salt · 2^16) XOR (SSRC · 2^64) XOR (index · 2^16), 16 bytes.
  void rtp_iv(std::uint8_t (&iv)[16], const std::uint8_t* ssrc, std::uint64_t index) const {
    std::memset(iv, 0, sizeof iv);
    std::memcpy(iv, rtp_salt.data(), gcm ? GCM_SALT_LEN : KDF_SALT_LEN);
    const std::size_t at = gcm ? 2 : 4;
    for (int i = 0; i < 4; ++i) iv[at + i] ^= ssrc[i];
    xor_be(iv + at + 4, index, 6);
  }
  // RFC 7714 §9.1: salt XOR (0x0000 || SSRC || 0x0000 || 0 || SRTCP index), 12 bytes.
  // RFC 3711 §4.1.1 with the SRTCP index in place of the packet index, 16 bytes.
  void rtcp_iv(std::uint8_t (&iv)[16], const std::uint8_t* ssrc, std::uint32_t index) const {
    std::memset(iv, 0, sizeof iv);
    std::memcpy(iv, rtcp_salt.data(), gcm ? GCM_SALT_LEN : KDF_SALT_LEN);
    const std::size_t at = gcm ? 2 : 4;
    for (int i = 0; i < 4; ++i) iv[at + i] ^= ssrc[i];
    xor_be(iv + at + 6, index, 4);
  }

  // Each works on p[0..len) in place (protecting writes up to 20 bytes past it) and gives the new
  // length. The checks run in libsrtp's order, so a packet gets the same verdict from both.
  std::expected<std::size_t, SrtpError> protect_rtp(std::uint8_t* p, std::size_t len);
  std::expected<std::size_t, SrtpError> unprotect_rtp(std::uint8_t* p, std::size_t len);
  std::expected<std::size_t, SrtpError> protect_rtcp(std::uint8_t* p, std::size_t len);
  std::expected<std::size_t, SrtpError> unprotect_rtcp(std::uint8_t* p, std::size_t len);
};

std::expected<std::size_t, SrtpError> SrtpSession::Ctx::protect_rtp(std::uint8_t* p, std::size_t len) {
  const auto header = rtp_header_length(p, len);
  if (!header) return std::unexpected(header.error());
  const std::uint32_t ssrc = get32(p + 8);
  Stream* s = find(ssrc);
  if (!s && !(s = add(ssrc))) return std::unexpected(SrtpError::Failed);
  // An index is used once: another packet under the same IV would reveal both plaintexts (and,
  // with GCM, the authentication key).
  const auto est = s->rtp.estimate(get16(p + 2));
  if (!s->rtp.fresh(est)) return std::unexpected(SrtpError::Replayed);
  s->rtp.accept(est);

  std::uint8_t iv[16];
  rtp_iv(iv, p + 8, est.index);
  std::uint8_t* payload = p + *header;
  const std::size_t payload_len = len - *header;
  if (gcm) {
    // RFC 7714 §8.2: the AAD is the header with its CSRCs and extension.
    if (!gcm_seal(rtp_cipher.get(), iv, {p, *header}, {}, payload, payload_len, p + len))
      return std::unexpected(SrtpError::Failed);
    return len + GCM_TAG_LEN;
  }
  // RFC 3711 §4.2: the tag covers the header and encrypted payload, then the ROC.
  std::uint8_t roc[4], tag[SHA1_LEN];
  put32(roc, est.roc());
  if (!ctr(rtp_cipher.get(), iv, payload, payload_len) || !hmac(rtp_mac.get(), {p, len}, roc, tag))
    return std::unexpected(SrtpError::Failed);
  std::memcpy(p + len, tag, HMAC_TAG_LEN);
  OPENSSL_cleanse(tag, sizeof tag);
  return len + HMAC_TAG_LEN;
}

std::expected<std::size_t, SrtpError> SrtpSession::Ctx::unprotect_rtp(std::uint8_t* p, std::size_t len) {
  const auto header = rtp_header_length(p, len);
  if (!header) return std::unexpected(header.error());
  const std::uint32_t ssrc = get32(p + 8);
  // A new SSRC is estimated against a fresh window and kept only once its packet verified.
  Stream* s = find(ssrc);
  const RtpWindow fresh_window;
  const RtpWindow& window = s ? s->rtp : fresh_window;
  const auto est = window.estimate(get16(p + 2));
  if (!window.fresh(est)) return std::unexpected(SrtpError::Replayed);
  const std::size_t tag = tag_len();
  if (len - *header < tag) return std::unexpected(SrtpError::Malformed);

  std::uint8_t iv[16];
  rtp_iv(iv, p + 8, est.index);
  std::uint8_t* payload = p + *header;
  const std::size_t payload_len = len - *header - tag;
  if (gcm) {
    if (auto r = gcm_open(rtp_cipher.get(), iv, {p, *header}, {}, payload, payload_len, payload + payload_len); !r)
      return std::unexpected(r.error());
  } else {
    std::uint8_t roc[4];
    put32(roc, est.roc());
    if (auto r = verify_hmac(rtp_mac.get(), {p, len - tag}, roc, p + len - tag); !r) return std::unexpected(r.error());
    if (!ctr(rtp_cipher.get(), iv, payload, payload_len)) return std::unexpected(SrtpError::Failed);
  }
  if (!s && !(s = add(ssrc))) return std::unexpected(SrtpError::Failed);
  s->rtp.accept(est);
  return len - tag;
}

std::expected<std::size_t, SrtpError> SrtpSession::Ctx::protect_rtcp(std::uint8_t* p, std::size_t len) {
  if (len < RTCP_HEADER_LEN) return std::unexpected(SrtpError::Malformed);
  const std::uint32_t ssrc = get32(p + 4);
  Stream* s = find(ssrc);
  if (!s && !(s = add(ssrc))) return std::unexpected(SrtpError::Failed);
  if (s->rtcp_sent >= SRTCP_INDEX_MASK) return std::unexpected(SrtpError::Failed);  // all indices used
  const std::uint32_t index = ++s->rtcp_sent;
  std::uint8_t word[SRTCP_INDEX_LEN];
  put32(word, SRTCP_E_FLAG | index);

  std::uint8_t iv[16];
  rtcp_iv(iv, p + 4, index);
  std::uint8_t* body = p + RTCP_HEADER_LEN;
  const std::size_t body_len = len - RTCP_HEADER_LEN;
  if (gcm) {
    // RFC 7714 §9.2: the AAD is the first 8 bytes and the E||index word; that word follows the tag.
    if (!gcm_seal(rtcp_cipher.get(), iv, {p, RTCP_HEADER_LEN}, word, body, body_len, p + len))
      return std::unexpected(SrtpError::Failed);
    std::memcpy(p + len + GCM_TAG_LEN, word, sizeof word);
    return len + GCM_TAG_LEN + SRTCP_INDEX_LEN;
  }
  // RFC 3711 §3.4: E||index follows the encrypted packet, and the tag covers both.
  std::memcpy(p + len, word, sizeof word);
  std::uint8_t tag[SHA1_LEN];
  if (!ctr(rtcp_cipher.get(), iv, body, body_len) || !hmac(rtcp_mac.get(), {p, len + SRTCP_INDEX_LEN}, {}, tag))
    return std::unexpected(SrtpError::Failed);
  std::memcpy(p + len + SRTCP_INDEX_LEN, tag, HMAC_TAG_LEN);
  OPENSSL_cleanse(tag, sizeof tag);
  return len + SRTCP_INDEX_LEN + HMAC_TAG_LEN;
}

std::expected<std::size_t, SrtpError> SrtpSession::Ctx::unprotect_rtcp(std::uint8_t* p, std::size_t len) {
  const std::size_t tag = tag_len();
  if (len < RTCP_HEADER_LEN + tag + SRTCP_INDEX_LEN) return std::unexpected(SrtpError::Malformed);
  const std::uint32_t ssrc = get32(p + 4);
  Stream* s = find(ssrc);
  const RtcpWindow fresh_window;
  const RtcpWindow& window = s ? s->rtcp : fresh_window;
  // GCM puts the word after the tag (RFC 7714 §9.2), AES-CM before it (RFC 3711 §3.4).
  const std::uint8_t* word = gcm ? p + len - SRTCP_INDEX_LEN : p + len - tag - SRTCP_INDEX_LEN;
  const std::uint32_t trailer = get32(word);
  const bool encrypted = (trailer & SRTCP_E_FLAG) != 0;
  const std::uint32_t index = trailer & SRTCP_INDEX_MASK;
  // libsrtp refuses an AES-CM packet sent in the clear as "cannot check" before anything else.
  if (!gcm && !encrypted) return std::unexpected(SrtpError::Failed);
  if (auto r = window.check(index); !r) return std::unexpected(r.error());

  std::uint8_t iv[16];
  rtcp_iv(iv, p + 4, index);
  const std::size_t body_len = len - RTCP_HEADER_LEN - tag - SRTCP_INDEX_LEN;
  std::uint8_t* body = p + RTCP_HEADER_LEN;
  if (gcm) {
    // RFC 7714 §9.3: sent in the clear, the whole packet is AAD and the tag covers no ciphertext.
    const std::size_t aad_len = encrypted ? RTCP_HEADER_LEN : RTCP_HEADER_LEN + body_len;
    if (auto r = gcm_open(rtcp_cipher.get(), iv, {p, aad_len}, {word, SRTCP_INDEX_LEN}, body,
                          encrypted ? body_len : 0, body + body_len);
        !r)
      return std::unexpected(r.error());
  } else {
    if (auto r = verify_hmac(rtcp_mac.get(), {p, len - tag}, {}, p + len - tag); !r) return std::unexpected(r.error());
    if (!ctr(rtcp_cipher.get(), iv, body, body_len)) return std::unexpected(SrtpError::Failed);
  }
  if (!s && !(s = add(ssrc))) return std::unexpected(SrtpError::Failed);
  s->rtcp.accept(index);
  return len - tag - SRTCP_INDEX_LEN;
}

namespace {

// One direction's contexts from its master key and salt (RFC 3711 §4.3). A 12-byte master salt
// (the GCM profile) goes into the 14-byte PRF salt with two zero bytes after it, as libsrtp does.
std::expected<std::unique_ptr<SrtpSession::Ctx>, std::string> make_ctx(Profile profile,
                                                                        std::span<const std::uint8_t> master_key,
                                                                        std::span<const std::uint8_t> master_salt,
                                                                        bool outbound) {
  auto c = std::make_unique<SrtpSession::Ctx>();
  c->gcm = profile == Profile::AeadAes128Gcm;
  std::array<std::uint8_t, KEY_LEN> mk{}, key{};
  std::array<std::uint8_t, KDF_SALT_LEN> ms{};
  std::array<std::uint8_t, HMAC_KEY_LEN> auth{};
  const Wipe w1{mk.data(), mk.size()}, w2{ms.data(), ms.size()}, w3{key.data(), key.size()},
      w4{auth.data(), auth.size()};
  std::copy(master_key.begin(), master_key.end(), mk.begin());
  std::copy(master_salt.begin(), master_salt.end(), ms.begin());
  const std::size_t salt_len = c->gcm ? GCM_SALT_LEN : KDF_SALT_LEN;
  const auto fail = [](const char* what) { return std::unexpected(std::string("SRTP: ") + what); };

  EVP_MAC* hmac = c->gcm ? nullptr : EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!c->gcm && !hmac) return fail("HMAC is not available");
  const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac_ref(hmac, &EVP_MAC_free);
  char sha1[] = "SHA1";
  const OSSL_PARAM digest[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0),
                               OSSL_PARAM_construct_end()};

  for (const bool rtcp : {false, true}) {
    auto& salt = rtcp ? c->rtcp_salt : c->rtp_salt;
    if (auto r = detail::derive_session_key(mk, ms, rtcp ? Label::RtcpKey : Label::RtpKey, key); !r)
      return std::unexpected(r.error());
    if (auto r = detail::derive_session_key(mk, ms, rtcp ? Label::RtcpSalt : Label::RtpSalt,
                                            std::span(salt.data(), salt_len));
        !r)
      return std::unexpected(r.error());
    Cipher cipher(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* type = c->gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
    // GCM checks tags only when decrypting; counter mode is the same both ways.
    const int ok = outbound || !c->gcm ? EVP_EncryptInit_ex2(cipher.get(), type, key.data(), nullptr, nullptr)
                                       : EVP_DecryptInit_ex2(cipher.get(), type, key.data(), nullptr, nullptr);
    if (!cipher || ok != 1) return fail("cannot key the cipher");
    (rtcp ? c->rtcp_cipher : c->rtp_cipher) = std::move(cipher);
    if (!c->gcm) {
      if (auto r = detail::derive_session_key(mk, ms, rtcp ? Label::RtcpAuth : Label::RtpAuth, auth); !r)
        return std::unexpected(r.error());
      Mac mac(EVP_MAC_CTX_new(hmac));
      if (!mac || EVP_MAC_init(mac.get(), auth.data(), auth.size(), digest) != 1) return fail("cannot key HMAC-SHA1");
      (rtcp ? c->rtcp_mac : c->rtp_mac) = std::move(mac);
    }
  }
  return c;
}

void destroy(SrtpSession::Ctx*& c) {
  delete c;
  c = nullptr;
}

}  // namespace

const char* to_string(SrtpError e) {
  switch (e) {
    case SrtpError::AuthFailed: return "SRTP authentication failed";
    case SrtpError::Replayed: return "SRTP replay check failed";
    case SrtpError::BufferTooSmall: return "SRTP output buffer too small";
    case SrtpError::Malformed: return "SRTP packet malformed";
    case SrtpError::Failed: return "SRTP processing failed";
  }
  return "SRTP error";
}

std::size_t master_key_length(Profile) { return KEY_LEN; }
std::size_t master_salt_length(Profile p) { return p == Profile::AeadAes128Gcm ? GCM_SALT_LEN : KDF_SALT_LEN; }
std::size_t keying_material_length(Profile p) { return 2 * (master_key_length(p) + master_salt_length(p)); }

std::expected<SrtpSession, std::string> SrtpSession::create(Profile profile, std::span<const std::uint8_t> material,
                                                            Role role) {
  if (profile != Profile::AeadAes128Gcm && profile != Profile::AesCm128HmacSha1_80)
    return std::unexpected("unsupported SRTP protection profile");
  const std::size_t kl = master_key_length(profile), sl = master_salt_length(profile);
  if (material.size() != keying_material_length(profile))
    return std::unexpected("SRTP keying material has " + std::to_string(material.size()) + " bytes, expected " +
                           std::to_string(keying_material_length(profile)));

  // RFC 5764 §4.2: client_write_key | server_write_key | client_write_salt | server_write_salt.
  const auto client_key = material.subspan(0, kl), server_key = material.subspan(kl, kl);
  const auto client_salt = material.subspan(2 * kl, sl), server_salt = material.subspan(2 * kl + sl, sl);
  const bool client = role == Role::Client;

  SrtpSession s;
  s.profile_ = profile;
  auto out = make_ctx(profile, client ? client_key : server_key, client ? client_salt : server_salt, true);
  if (!out) return std::unexpected(out.error());
  auto in = make_ctx(profile, client ? server_key : client_key, client ? server_salt : client_salt, false);
  if (!in) return std::unexpected(in.error());
  s.outbound_ = out->release();
  s.inbound_ = in->release();
  return s;
}

SrtpSession::SrtpSession(SrtpSession&& o) noexcept
    : inbound_(o.inbound_), outbound_(o.outbound_), profile_(o.profile_), stats_(o.stats_) {
  o.inbound_ = o.outbound_ = nullptr;
}

SrtpSession& SrtpSession::operator=(SrtpSession&& o) noexcept {
  if (this != &o) {
    destroy(inbound_);
    destroy(outbound_);
    inbound_ = o.inbound_;
    outbound_ = o.outbound_;
    profile_ = o.profile_;
    stats_ = o.stats_;
    o.inbound_ = o.outbound_ = nullptr;
  }
  return *this;
}

SrtpSession::~SrtpSession() {
  destroy(inbound_);
  destroy(outbound_);
}

std::expected<std::size_t, SrtpError> SrtpSession::run(bool outbound, bool rtcp, std::span<const std::uint8_t> in,
                                                       std::span<std::uint8_t> out) {
  const std::size_t need = in.size() + (outbound ? MAX_TRAILER : 0);
  if (out.size() < need) return std::unexpected(SrtpError::BufferTooSmall);
  std::copy(in.begin(), in.end(), out.begin());  // not memcpy: an empty span may have no data()
  return run_in_place(outbound, rtcp, out, in.size());
}

std::expected<std::size_t, SrtpError> SrtpSession::run_in_place(bool outbound, bool rtcp, std::span<std::uint8_t> buf,
                                                                std::size_t size) {
  Ctx* c = outbound ? outbound_ : inbound_;
  if (!c) return std::unexpected(SrtpError::Failed);  // moved-from
  if (size > buf.size() || (outbound && buf.size() - size < MAX_TRAILER)) return std::unexpected(SrtpError::BufferTooSmall);
  if (size > MAX_PACKET_LEN) {
    ++stats_.other_failures;
    return std::unexpected(SrtpError::Malformed);
  }
  auto* data = buf.data();
  std::expected<std::size_t, SrtpError> r;
  if (outbound)
    r = rtcp ? c->protect_rtcp(data, size) : c->protect_rtp(data, size);
  else
    r = rtcp ? c->unprotect_rtcp(data, size) : c->unprotect_rtp(data, size);
  if (r) {
    if (outbound)
      ++(rtcp ? stats_.rtcp_protected : stats_.rtp_protected);
    else
      ++(rtcp ? stats_.rtcp_unprotected : stats_.rtp_unprotected);
    return r;
  }
  switch (r.error()) {
    case SrtpError::AuthFailed: ++stats_.auth_failures; break;
    case SrtpError::Replayed: ++stats_.replay_failures; break;
    default: ++stats_.other_failures; break;
  }
  return r;
}

std::expected<std::size_t, SrtpError> SrtpSession::protect_rtp(std::span<const std::uint8_t> in,
                                                               std::span<std::uint8_t> out) {
  return run(true, false, in, out);
}
std::expected<std::size_t, SrtpError> SrtpSession::unprotect_rtp(std::span<const std::uint8_t> in,
                                                                 std::span<std::uint8_t> out) {
  return run(false, false, in, out);
}
std::expected<std::size_t, SrtpError> SrtpSession::protect_rtcp(std::span<const std::uint8_t> in,
                                                                std::span<std::uint8_t> out) {
  return run(true, true, in, out);
}
std::expected<std::size_t, SrtpError> SrtpSession::unprotect_rtcp(std::span<const std::uint8_t> in,
                                                                  std::span<std::uint8_t> out) {
  return run(false, true, in, out);
}

std::expected<std::size_t, SrtpError> SrtpSession::protect_rtp_in_place(std::span<std::uint8_t> buf, std::size_t len) {
  return run_in_place(true, false, buf, len);
}
std::expected<std::size_t, SrtpError> SrtpSession::unprotect_rtp_in_place(std::span<std::uint8_t> buf, std::size_t len) {
  return run_in_place(false, false, buf, len);
}
std::expected<std::size_t, SrtpError> SrtpSession::unprotect_rtcp_in_place(std::span<std::uint8_t> buf, std::size_t len) {
  return run_in_place(false, true, buf, len);
}

}  // namespace rtc::srtp
