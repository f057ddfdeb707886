#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714) on OpenSSL's EVP ciphers, keyed from a DTLS-SRTP export
// (RFC 5764 §4.2).
//
// One SrtpSession has two directions: outbound keyed with this side's write key and salt, inbound
// with the peer's. Which half of the exported material is ours follows the DTLS role: the client
// writes with the client key. Each direction derives its session keys once, at create(), into
// cipher and MAC contexts that are kept; a packet only sets an IV and runs them. Streams are kept
// per SSRC (its rollover counter and a 128-packet replay window; the outbound side refuses to
// reuse an index). A packet that is malformed, fails authentication or the replay check comes back
// as an SrtpError and is counted in stats(); a refused inbound packet leaves its stream as it was.
//
// The output matches libsrtp's byte for byte (the tests hold it against libsrtp2), so either end
// may be libsrtp. A session is used from one thread at a time (both directions count into the
// same stats); creating sessions from several threads is safe.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace rtc::srtp {

// IANA DTLS-SRTP protection profile numbers (RFC 5764 §4.1.2, RFC 7714 §14.2).
enum class Profile : std::uint16_t {
  AesCm128HmacSha1_80 = 0x0001,
  AeadAes128Gcm = 0x0007,
};

enum class Role { Client, Server };

enum class SrtpError {
  AuthFailed,      // the tag did not verify
  Replayed,        // seen already, or older than the replay window
  BufferTooSmall,  // the caller's output span cannot hold the result
  Malformed,       // too short, or the CSRCs or header extension run past the end
  Failed,          // anything else: too many SSRCs, an SRTCP index used up, a cipher call failing
};
const char* to_string(SrtpError e);

struct SrtpStats {
  std::uint64_t rtp_protected = 0;
  std::uint64_t rtp_unprotected = 0;
  std::uint64_t rtcp_protected = 0;
  std::uint64_t rtcp_unprotected = 0;
  std::uint64_t auth_failures = 0;    // RTP and RTCP
  std::uint64_t replay_failures = 0;  // RTP and RTCP
  std::uint64_t other_failures = 0;
};

std::size_t master_key_length(Profile p);
std::size_t master_salt_length(Profile p);
// Bytes to ask of the DTLS exporter ("EXTRACTOR-dtls_srtp"): both keys and both salts.
std::size_t keying_material_length(Profile p);
// Room a protected packet needs beyond its plain length.
// More than any profile here adds (at most a 16-byte tag and the 4-byte SRTCP index word); kept
// at libsrtp's bound for tag and MKI, which callers' buffers are sized by.
inline constexpr std::size_t MAX_TRAILER = 16 + 128;

class SrtpSession {
 public:
  struct Ctx;  // one direction's keyed contexts and streams, kept out of this header

  // `material` is the exporter output: client key, server key, client salt, server salt.
  static std::expected<SrtpSession, std::string> create(Profile profile, std::span<const std::uint8_t> material,
                                                        Role role);
  SrtpSession(SrtpSession&& o) noexcept;
  SrtpSession& operator=(SrtpSession&& o) noexcept;
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;
  ~SrtpSession();

  // Each writes into `out` (which may not overlap `in`) and gives the bytes written. Protecting
  // needs in.size() + MAX_TRAILER bytes of room in `out`; unprotecting needs in.size().
  std::expected<std::size_t, SrtpError> protect_rtp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  std::expected<std::size_t, SrtpError> unprotect_rtp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  std::expected<std::size_t, SrtpError> protect_rtcp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  std::expected<std::size_t, SrtpError> unprotect_rtcp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  // In place: the packet is the first `len` bytes of `buf` and the result replaces it. Protecting
  // needs len + MAX_TRAILER bytes of room in `buf`. The media paths use these to spare a copy.
  // After a refusal the bytes of `buf` are unspecified (a GCM packet is decrypted as its tag is
  // checked), so a refused packet is dropped, not retried.
  std::expected<std::size_t, SrtpError> protect_rtp_in_place(std::span<std::uint8_t> buf, std::size_t len);
  std::expected<std::size_t, SrtpError> unprotect_rtp_in_place(std::span<std::uint8_t> buf, std::size_t len);
  std::expected<std::size_t, SrtpError> unprotect_rtcp_in_place(std::span<std::uint8_t> buf, std::size_t len);

  const SrtpStats& stats() const { return stats_; }
  Profile profile() const { return profile_; }

 private:
  SrtpSession() = default;
  std::expected<std::size_t, SrtpError> run(bool outbound, bool rtcp, std::span<const std::uint8_t> in,
                                            std::span<std::uint8_t> out);
  std::expected<std::size_t, SrtpError> run_in_place(bool outbound, bool rtcp, std::span<std::uint8_t> buf,
                                                     std::size_t len);
  Ctx* inbound_ = nullptr;
  Ctx* outbound_ = nullptr;
  Profile profile_ = Profile::AeadAes128Gcm;
  SrtpStats stats_;
};

}  // namespace rtc::srtp
