#include "srtp/session.hpp"

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

namespace rtc::srtp {

struct SrtpSession::Ctx {
  srtp_t s = nullptr;
};

namespace {

std::once_flag init_once;
srtp_err_status_t init_status = srtp_err_status_ok;

// srtp_init is not safe to call concurrently; every session goes through here first.
srtp_err_status_t ensure_init() {
  std::call_once(init_once, [] { init_status = srtp_init(); });
  return init_status;
}

void set_policy(Profile p, srtp_policy_t& pol) {
  if (p == Profile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&pol.rtp);  // AES-128 counter mode, HMAC-SHA1 80-bit tag
    srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
  }
}

std::expected<SrtpSession::Ctx*, std::string> make(Profile p, srtp_ssrc_type_t dir, std::vector<std::uint8_t>& key) {
  srtp_policy_t pol;
  std::memset(&pol, 0, sizeof pol);
  set_policy(p, pol);
  pol.ssrc.type = dir;
  pol.key = key.data();
  pol.window_size = 0;  // libsrtp's default replay window (128)
  pol.allow_repeat_tx = 0;
  pol.next = nullptr;
  srtp_t s = nullptr;
  const auto st = srtp_create(&s, &pol);
  if (st != srtp_err_status_ok) return std::unexpected("srtp_create failed (libsrtp status " + std::to_string(st) + ")");
  return new SrtpSession::Ctx{s};
}

void destroy(SrtpSession::Ctx*& c) {
  if (!c) return;
  srtp_dealloc(c->s);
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

std::size_t master_key_length(Profile) { return 16; }
std::size_t master_salt_length(Profile p) { return p == Profile::AeadAes128Gcm ? 12 : 14; }
std::size_t keying_material_length(Profile p) { return 2 * (master_key_length(p) + master_salt_length(p)); }

std::expected<SrtpSession, std::string> SrtpSession::create(Profile profile, std::span<const std::uint8_t> material,
                                                            Role role) {
  if (profile != Profile::AeadAes128Gcm && profile != Profile::AesCm128HmacSha1_80)
    return std::unexpected("unsupported SRTP protection profile");
  const std::size_t kl = master_key_length(profile), sl = master_salt_length(profile);
  if (material.size() != keying_material_length(profile))
    return std::unexpected("SRTP keying material has " + std::to_string(material.size()) + " bytes, expected " +
                           std::to_string(keying_material_length(profile)));
  if (const auto st = ensure_init(); st != srtp_err_status_ok)
    return std::unexpected("srtp_init failed (libsrtp status " + std::to_string(st) + ")");

  // RFC 5764 §4.2: client_write_key | server_write_key | client_write_salt | server_write_salt.
  // libsrtp takes each direction's key with its salt right after it.
  auto join = [&](std::size_t key_at, std::size_t salt_at) {
    std::vector<std::uint8_t> k(material.begin() + static_cast<std::ptrdiff_t>(key_at),
                                material.begin() + static_cast<std::ptrdiff_t>(key_at + kl));
    k.insert(k.end(), material.begin() + static_cast<std::ptrdiff_t>(salt_at),
             material.begin() + static_cast<std::ptrdiff_t>(salt_at + sl));
    return k;
  };
  auto client = join(0, 2 * kl);
  auto server = join(kl, 2 * kl + sl);
  auto& mine = role == Role::Client ? client : server;
  auto& theirs = role == Role::Client ? server : client;

  SrtpSession s;
  s.profile_ = profile;
  auto out = make(profile, ssrc_any_outbound, mine);
  auto in = out ? make(profile, ssrc_any_inbound, theirs) : std::expected<Ctx*, std::string>(nullptr);
  OPENSSL_cleanse(client.data(), client.size());  // libsrtp keeps its own copies
  OPENSSL_cleanse(server.data(), server.size());
  if (!out) return std::unexpected(out.error());
  s.outbound_ = *out;
  if (!in) return std::unexpected(in.error());  // ~SrtpSession frees the outbound half
  s.inbound_ = *in;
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
  if (!(outbound ? outbound_ : inbound_)) return std::unexpected(SrtpError::Failed);  // moved-from
  const std::size_t need = in.size() + (outbound ? MAX_TRAILER : 0);
  if (out.size() < need) return std::unexpected(SrtpError::BufferTooSmall);
  if (in.size() > INT_MAX - MAX_TRAILER) {
    ++stats_.other_failures;
    return std::unexpected(SrtpError::Malformed);
  }
  std::memcpy(out.data(), in.data(), in.size());
  return run_in_place(outbound, rtcp, out, in.size());
}

std::expected<std::size_t, SrtpError> SrtpSession::run_in_place(bool outbound, bool rtcp, std::span<std::uint8_t> buf,
                                                                std::size_t size) {
  Ctx* c = outbound ? outbound_ : inbound_;
  if (!c) return std::unexpected(SrtpError::Failed);  // moved-from
  if (size > buf.size() || (outbound && buf.size() - size < MAX_TRAILER)) return std::unexpected(SrtpError::BufferTooSmall);
  // The smallest RTP header is 12 bytes, an RTCP header with sender SSRC 8.
  if (size < (rtcp ? 8u : 12u) || size > INT_MAX - MAX_TRAILER) {
    ++stats_.other_failures;
    return std::unexpected(SrtpError::Malformed);
  }
  auto* data = buf.data();
  int len = static_cast<int>(size);
  srtp_err_status_t st;
  if (outbound)
    st = rtcp ? srtp_protect_rtcp(c->s, data, &len) : srtp_protect(c->s, data, &len);
  else
    st = rtcp ? srtp_unprotect_rtcp(c->s, data, &len) : srtp_unprotect(c->s, data, &len);
  switch (st) {
    case srtp_err_status_ok:
      if (outbound)
        ++(rtcp ? stats_.rtcp_protected : stats_.rtp_protected);
      else
        ++(rtcp ? stats_.rtcp_unprotected : stats_.rtp_unprotected);
      return static_cast<std::size_t>(len);
    case srtp_err_status_auth_fail:
      ++stats_.auth_failures;
      return std::unexpected(SrtpError::AuthFailed);
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      ++stats_.replay_failures;
      return std::unexpected(SrtpError::Replayed);
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      ++stats_.other_failures;
      return std::unexpected(SrtpError::Malformed);
    default:
      ++stats_.other_failures;
      return std::unexpected(SrtpError::Failed);
  }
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
