#include "srtp/session.hpp"

#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "rtcp/packet.hpp"
#include "rtp/packet.hpp"
#include "srtp/kdf.hpp"

namespace rtc::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes material(Profile p, std::uint8_t seed) {
  Bytes m(keying_material_length(p));
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(seed + i * 7);
  return m;
}

Bytes rtp_packet(std::uint16_t seq, std::size_t payload = 160) {
  rtp::RtpPacket p;
  p.payload_type = 111;
  p.sequence = seq;
  p.timestamp = 960u * seq;
  p.ssrc = 0x5eed;
  p.payload.resize(payload);
  for (std::size_t i = 0; i < payload; ++i) p.payload[i] = static_cast<std::uint8_t>(i + seq);
  return *p.build();
}

Bytes rtcp_packet() {
  return *rtcp::build_compound({rtcp::ReceiverReport{0x5eed, {rtcp::ReportBlock{7, 1, 2, 3, 4, 5, 6}}},
                                rtcp::Sdes{{{0x5eed, "cname-1"}}}});
}

struct Pair {
  SrtpSession client, server;
};

Pair make_pair(Profile p) {
  const auto m = material(p, 1);
  auto c = SrtpSession::create(p, m, Role::Client);
  auto s = SrtpSession::create(p, m, Role::Server);
  EXPECT_TRUE(c) << c.error();
  EXPECT_TRUE(s) << s.error();
  return {std::move(*c), std::move(*s)};
}

Bytes protect(SrtpSession& s, const Bytes& in, bool rtcp = false) {
  Bytes out(in.size() + MAX_TRAILER);
  auto n = rtcp ? s.protect_rtcp(in, out) : s.protect_rtp(in, out);
  EXPECT_TRUE(n) << to_string(n.error());
  out.resize(n ? *n : 0);
  return out;
}

std::expected<Bytes, SrtpError> unprotect(SrtpSession& s, const Bytes& in, bool rtcp = false) {
  Bytes out(in.size());
  auto n = rtcp ? s.unprotect_rtcp(in, out) : s.unprotect_rtp(in, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

template <class T>
std::optional<SrtpError> error_of(const std::expected<T, SrtpError>& r) {
  return r ? std::nullopt : std::optional(r.error());
}

// libsrtp2 is the reference the sessions are held against; it wants its one initialisation first.
class LibsrtpInit : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }
};
[[maybe_unused]] const auto* const libsrtp_init = ::testing::AddGlobalTestEnvironment(new LibsrtpInit);

void set_libsrtp_policy(Profile p, srtp_policy_t& pol) {
  if (p == Profile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&pol.rtp);
    srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
  }
}

// One direction of a session keyed from `m` in libsrtp: the writer's key followed by its salt.
class Libsrtp {
 public:
  Libsrtp(Profile p, const Bytes& m, Role writer, srtp_ssrc_type_t dir, bool rtcp_encrypted = true) {
    const std::size_t kl = master_key_length(p), sl = master_salt_length(p);
    const bool client = writer == Role::Client;
    key_.assign(m.begin() + (client ? 0 : kl), m.begin() + (client ? 0 : kl) + kl);
    key_.insert(key_.end(), m.begin() + 2 * kl + (client ? 0 : sl), m.begin() + 2 * kl + (client ? 0 : sl) + sl);
    srtp_policy_t pol;
    std::memset(&pol, 0, sizeof pol);
    set_libsrtp_policy(p, pol);
    if (!rtcp_encrypted) pol.rtcp.sec_serv = sec_serv_auth;
    pol.ssrc.type = dir;
    pol.key = key_.data();
    EXPECT_EQ(srtp_create(&s_, &pol), srtp_err_status_ok);
  }
  ~Libsrtp() {
    if (s_) srtp_dealloc(s_);
  }
  Libsrtp(const Libsrtp&) = delete;
  Libsrtp& operator=(const Libsrtp&) = delete;

  // In place on `b`, which keeps what libsrtp left when it succeeded.
  srtp_err_status_t protect(Bytes& b, bool rtcp) { return run(b, rtcp, true); }
  srtp_err_status_t unprotect(Bytes& b, bool rtcp) { return run(b, rtcp, false); }

 private:
  srtp_err_status_t run(Bytes& b, bool rtcp, bool out) {
    const std::size_t size = b.size();
    b.resize(size + SRTP_MAX_TRAILER_LEN);
    int len = static_cast<int>(size);
    const auto st = out ? (rtcp ? srtp_protect_rtcp(s_, b.data(), &len) : srtp_protect(s_, b.data(), &len))
                        : (rtcp ? srtp_unprotect_rtcp(s_, b.data(), &len) : srtp_unprotect(s_, b.data(), &len));
    b.resize(st == srtp_err_status_ok ? static_cast<std::size_t>(len) : size);
    return st;
  }
  Bytes key_;
  srtp_t s_ = nullptr;
};

// libsrtp's verdict as SrtpSession reports one, the mapping it used while it ran on libsrtp.
std::expected<void, SrtpError> verdict(srtp_err_status_t st) {
  switch (st) {
    case srtp_err_status_ok: return {};
    case srtp_err_status_auth_fail: return std::unexpected(SrtpError::AuthFailed);
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: return std::unexpected(SrtpError::Replayed);
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err: return std::unexpected(SrtpError::Malformed);
    default: return std::unexpected(SrtpError::Failed);
  }
}

// An RTP packet of a given shape: CSRCs, and a header extension of `ext_words` words (none if < 0).
struct Shape {
  std::uint32_t ssrc;
  std::size_t payload;
  std::size_t csrcs;
  int ext_words;
};

Bytes shaped_rtp(const Shape& s, std::uint16_t seq) {
  rtp::RtpPacket p;
  p.payload_type = 111;
  p.marker = seq % 5 == 0;
  p.sequence = seq;
  p.timestamp = 960u * seq;
  p.ssrc = s.ssrc;
  for (std::size_t i = 0; i < s.csrcs; ++i) p.csrcs.push_back(0xc0000000u + static_cast<std::uint32_t>(i));
  if (s.ext_words >= 0) {
    p.has_extension = true;
    p.extension_profile = 0x1234;
    p.extension_data.resize(4 * static_cast<std::size_t>(s.ext_words));
    for (std::size_t i = 0; i < p.extension_data.size(); ++i) p.extension_data[i] = static_cast<std::uint8_t>(i * 3);
  }
  p.payload.resize(s.payload);
  for (std::size_t i = 0; i < s.payload; ++i) p.payload[i] = static_cast<std::uint8_t>(i ^ seq);
  return *p.build();
}

Bytes rtcp_from(std::uint32_t ssrc, std::size_t blocks) {
  std::vector<rtcp::ReportBlock> rb;
  for (std::size_t i = 0; i < blocks; ++i)
    rb.push_back(rtcp::ReportBlock{static_cast<std::uint32_t>(i + 9), 1, 2, 3, 4, 5, 6});
  if (blocks == 0) return *rtcp::build_compound({rtcp::ReceiverReport{ssrc, {}}});  // the bare 8 bytes
  return *rtcp::build_compound({rtcp::ReceiverReport{ssrc, rb}, rtcp::Sdes{{{ssrc, "cname-" + std::to_string(blocks)}}}});
}

// Deliveries of items 0..n-1 as a network hands them over: reordered within runs of 8, some
// repeated (seen already, or by then older than the replay window), some held back (and then
// within the window or older than it), and with `forge` some copies with one bit flipped.
struct Delivery {
  std::size_t item;
  int flip_bit = -1;
};

std::vector<Delivery> jitter(std::size_t n, std::uint32_t seed, bool forge) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t b = 0; b < n; b += 8) {
    const auto run = order.begin() + static_cast<std::ptrdiff_t>(b);
    std::shuffle(run, run + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, n - b)), rng);
  }
  std::vector<Delivery> out;
  std::multimap<std::size_t, std::size_t> held;  // due at → item
  for (std::size_t k = 0; k < n; ++k) {
    for (auto it = held.begin(); it != held.end() && it->first <= k;) {
      out.push_back({it->second});
      it = held.erase(it);
    }
    const std::size_t i = order[k];
    if (k % 50 == 17) {
      held.emplace(k + 150, i);
      continue;
    }
    if (k % 50 == 31) {
      held.emplace(k + 60, i);
      continue;
    }
    out.push_back({i});
    if (k % 7 == 3) out.push_back({order[k - std::min<std::size_t>(k, rng() % 200)]});
    if (forge && k % 11 == 5 && k + 1 < n) out.push_back({order[k + 1], static_cast<int>(rng() % 4096)});
  }
  for (auto& [due, i] : held) out.push_back({i});
  return out;
}

struct ProfileCase {
  Profile profile;
  std::size_t rtp_overhead, rtcp_overhead;  // tag, and for SRTCP the E flag + index word too
};

class SrtpProfiles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(SrtpProfiles, RoundTripsRtpAndRtcpBothWays) {
  auto [client, server] = make_pair(GetParam().profile);
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    const auto plain = rtp_packet(seq);
    const auto c2s = protect(client, plain);
    EXPECT_EQ(c2s.size(), plain.size() + GetParam().rtp_overhead);
    // The header stays in the clear; the payload does not.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, c2s.begin()));
    EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), c2s.begin() + 12));
    auto back = unprotect(server, c2s);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, plain);
    auto s2c = unprotect(client, protect(server, plain));
    ASSERT_TRUE(s2c) << to_string(s2c.error());
    EXPECT_EQ(*s2c, plain);
  }
  const auto report = rtcp_packet();
  const auto sealed = protect(client, report, true);
  EXPECT_EQ(sealed.size(), report.size() + GetParam().rtcp_overhead);
  auto opened = unprotect(server, sealed, true);
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(*opened, report);
  // In place, as the media paths work: the same bytes as through a second buffer.
  {
    const auto plain = rtp_packet(4);
    auto [c2, s2] = make_pair(GetParam().profile);
    const auto copied = protect(c2, plain);
    Bytes buf(plain.size() + MAX_TRAILER);
    std::copy(plain.begin(), plain.end(), buf.begin());
    auto n = client.protect_rtp_in_place(buf, plain.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, copied.size());
    EXPECT_FALSE(client.protect_rtp_in_place(std::span<std::uint8_t>(buf.data(), plain.size() + MAX_TRAILER - 1), plain.size()));
    auto m = server.unprotect_rtp_in_place(buf, *n);
    ASSERT_TRUE(m);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*m)), plain);
    auto again = server.unprotect_rtp_in_place(std::span<std::uint8_t>(buf), *n);
    EXPECT_FALSE(again);  // unprotected already: the bytes no longer verify
    Bytes rtcp_buf = protect(client, report, true);
    auto k = server.unprotect_rtcp_in_place(rtcp_buf, rtcp_buf.size());
    ASSERT_TRUE(k);
    EXPECT_EQ(Bytes(rtcp_buf.begin(), rtcp_buf.begin() + static_cast<std::ptrdiff_t>(*k)), report);
  }
  EXPECT_EQ(client.stats().rtp_protected, 4u);
  EXPECT_EQ(client.stats().rtp_unprotected, 3u);
  EXPECT_EQ(client.stats().rtcp_protected, 2u);
  EXPECT_EQ(server.stats().rtcp_unprotected, 2u);
  EXPECT_EQ(server.stats().auth_failures + server.stats().replay_failures, 1u);  // the second in-place unprotect
}

TEST_P(SrtpProfiles, EachDirectionHasItsOwnKey) {
  // Two sessions of the same role write with the same key, so neither can read the other: the
  // inbound side expects the peer's key.
  const auto m = material(GetParam().profile, 1);
  auto a = SrtpSession::create(GetParam().profile, m, Role::Client);
  auto b = SrtpSession::create(GetParam().profile, m, Role::Client);
  ASSERT_TRUE(a && b);
  auto r = unprotect(*b, protect(*a, rtp_packet(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SrtpError::AuthFailed);
  // And other keying material fails too.
  auto other = SrtpSession::create(GetParam().profile, material(GetParam().profile, 2), Role::Server);
  ASSERT_TRUE(other);
  auto r2 = unprotect(*other, protect(*a, rtp_packet(2)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), SrtpError::AuthFailed);
  EXPECT_EQ(other->stats().auth_failures, 1u);
  EXPECT_EQ(other->stats().rtp_unprotected, 0u);
}

TEST_P(SrtpProfiles, RefusesAndCountsTamperedPackets) {
  auto [client, server] = make_pair(GetParam().profile);
  const auto sealed = protect(client, rtp_packet(1));
  const auto sealed_rtcp = protect(client, rtcp_packet(), true);
  const std::size_t where[] = {1 /* marker/PT */, 3 /* sequence */, 8 /* SSRC */, 20 /* payload */,
                               sealed.size() - 1 /* tag */};
  std::uint64_t fails = 0;
  for (std::size_t at : where) {
    auto bad = sealed;
    bad[at] ^= 0x01;
    auto r = unprotect(server, bad);
    ASSERT_FALSE(r) << "flipped byte " << at;
    EXPECT_EQ(r.error(), SrtpError::AuthFailed) << at;
    EXPECT_EQ(server.stats().auth_failures, ++fails);
  }
  auto bad_rtcp = sealed_rtcp;
  bad_rtcp[10] ^= 0x80;
  auto r = unprotect(server, bad_rtcp, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SrtpError::AuthFailed);
  EXPECT_EQ(server.stats().auth_failures, fails + 1);
  // A truncated tag fails the same way.
  auto cut = sealed;
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(unprotect(server, cut));
  // The untouched packets still open afterwards: failures leave no state behind.
  EXPECT_TRUE(unprotect(server, sealed));
  EXPECT_TRUE(unprotect(server, sealed_rtcp, true));
  EXPECT_EQ(server.stats().rtp_unprotected, 1u);
}

TEST_P(SrtpProfiles, RefusesAndCountsReplays) {
  auto [client, server] = make_pair(GetParam().profile);
  std::vector<Bytes> sent;
  for (std::uint16_t seq = 1; seq <= 300; ++seq) sent.push_back(protect(client, rtp_packet(seq)));
  ASSERT_TRUE(unprotect(server, sent[0]));
  auto again = unprotect(server, sent[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SrtpError::Replayed);
  // Out of order inside the window is fine; older than the window is refused although never seen.
  ASSERT_TRUE(unprotect(server, sent[299]));
  ASSERT_TRUE(unprotect(server, sent[250]));
  auto old = unprotect(server, sent[10]);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), SrtpError::Replayed);
  EXPECT_EQ(server.stats().replay_failures, 2u);
  EXPECT_EQ(server.stats().rtp_unprotected, 3u);

  const auto report = protect(client, rtcp_packet(), true);
  ASSERT_TRUE(unprotect(server, report, true));
  auto rtcp_again = unprotect(server, report, true);
  ASSERT_FALSE(rtcp_again);
  EXPECT_EQ(rtcp_again.error(), SrtpError::Replayed);
  EXPECT_EQ(server.stats().replay_failures, 3u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpProfiles,
                         ::testing::Values(ProfileCase{Profile::AeadAes128Gcm, 16, 4 + 16},
                                           ProfileCase{Profile::AesCm128HmacSha1_80, 10, 4 + 10}),
                         [](const auto& info) {
                           return info.param.profile == Profile::AeadAes128Gcm ? std::string("AeadAes128Gcm")
                                                                               : std::string("AesCm128HmacSha1_80");
                         });

// RFC 5764 §4.2 lays the export out as client key | server key | client salt | server salt. A
// plain libsrtp receiver keyed by hand from those slices must read what each role sends.
TEST_P(SrtpProfiles, UsesTheExportLayoutOfEachRole) {
  const Profile p = GetParam().profile;
  const auto m = material(p, 9);
  const std::size_t kl = master_key_length(p), sl = master_salt_length(p);
  for (Role role : {Role::Client, Role::Server}) {
    const bool client = role == Role::Client;
    Bytes key(m.begin() + (client ? 0 : kl), m.begin() + (client ? 0 : kl) + kl);
    key.insert(key.end(), m.begin() + 2 * kl + (client ? 0 : sl), m.begin() + 2 * kl + (client ? 0 : sl) + sl);
    srtp_policy_t pol;
    std::memset(&pol, 0, sizeof pol);
    if (p == Profile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
    } else {
      srtp_crypto_policy_set_rtp_default(&pol.rtp);
      srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
    }
    pol.ssrc.type = ssrc_any_inbound;
    pol.key = key.data();
    auto sender = SrtpSession::create(p, m, role);
    ASSERT_TRUE(sender);
    srtp_t raw = nullptr;
    ASSERT_EQ(srtp_create(&raw, &pol), srtp_err_status_ok);
    const auto plain = rtp_packet(5);
    auto sealed = protect(*sender, plain);
    int len = static_cast<int>(sealed.size());
    EXPECT_EQ(srtp_unprotect(raw, sealed.data(), &len), srtp_err_status_ok) << (client ? "client" : "server");
    EXPECT_EQ(static_cast<std::size_t>(len), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sealed.begin()));
    srtp_dealloc(raw);
  }
}

// The same master keys in our session and in libsrtp give the same bytes, for every packet shape,
// several SSRCs at once, and across the sequence number wrap; each reads what the other wrote.
TEST_P(SrtpProfiles, ProtectsRtpByteForByteAsLibsrtp) {
  const Profile p = GetParam().profile;
  const auto m = material(p, 21);
  auto ours = SrtpSession::create(p, m, Role::Client);
  auto peer = SrtpSession::create(p, m, Role::Server);
  ASSERT_TRUE(ours && peer);
  Libsrtp ref_tx(p, m, Role::Client, ssrc_any_outbound), ref_rx(p, m, Role::Client, ssrc_any_inbound);
  const Shape shapes[] = {
      {0x11111111, 160, 0, -1},  // starts at 65530: ROC 0 → 1 after six packets
      {0x22222222, 0, 0, -1},    // header only, from sequence number 0
      {0x33333333, 1200, 15, -1},
      {0x11111111, 37, 2, 0},  // an extension header with no words
      {0xcafe0001, 90, 0, 3},
      {0x22222222, 1, 1, 255},
  };
  std::map<std::uint32_t, std::uint16_t> next = {
      {0x11111111, 65530}, {0x22222222, 0}, {0x33333333, 65535}, {0xcafe0001, 100}};
  for (int i = 0; i < 60; ++i) {
    const Shape& shape = shapes[i % std::size(shapes)];
    const auto plain = shaped_rtp(shape, next[shape.ssrc]++);
    const auto sealed = protect(*ours, plain);
    Bytes ref = plain;
    ASSERT_EQ(ref_tx.protect(ref, false), srtp_err_status_ok) << i;
    ASSERT_EQ(sealed, ref) << "packet " << i;
    auto opened = unprotect(*peer, ref);
    ASSERT_TRUE(opened) << i << ": " << to_string(opened.error());
    EXPECT_EQ(*opened, plain) << i;
    Bytes back = sealed;
    ASSERT_EQ(ref_rx.unprotect(back, false), srtp_err_status_ok) << i;
    EXPECT_EQ(back, plain) << i;
  }
  EXPECT_EQ(ours->stats().rtp_protected, 60u);
  EXPECT_EQ(peer->stats().rtp_unprotected, 60u);
}

// SRTCP likewise: the index counts per SSRC from 1, whatever the order of the SSRCs.
TEST_P(SrtpProfiles, ProtectsRtcpByteForByteAsLibsrtp) {
  const Profile p = GetParam().profile;
  const auto m = material(p, 22);
  auto ours = SrtpSession::create(p, m, Role::Server);
  auto peer = SrtpSession::create(p, m, Role::Client);
  ASSERT_TRUE(ours && peer);
  Libsrtp ref_tx(p, m, Role::Server, ssrc_any_outbound), ref_rx(p, m, Role::Server, ssrc_any_inbound);
  const std::uint32_t ssrcs[] = {0x5eed, 0x0badcafe, 0x5eed, 0x77, 0x5eed, 0x0badcafe};
  for (int i = 0; i < 30; ++i) {
    const auto plain = rtcp_from(ssrcs[i % std::size(ssrcs)], static_cast<std::size_t>(i % 4));
    const auto sealed = protect(*ours, plain, true);
    Bytes ref = plain;
    ASSERT_EQ(ref_tx.protect(ref, true), srtp_err_status_ok) << i;
    ASSERT_EQ(sealed, ref) << "packet " << i;
    auto opened = unprotect(*peer, ref, true);
    ASSERT_TRUE(opened) << i << ": " << to_string(opened.error());
    EXPECT_EQ(*opened, plain) << i;
    Bytes back = sealed;
    ASSERT_EQ(ref_rx.unprotect(back, true), srtp_err_status_ok) << i;
    EXPECT_EQ(back, plain) << i;
  }
  // SRTCP sent in the clear (E flag 0): GCM authenticates the whole packet and takes it (RFC 7714
  // §9.3); libsrtp cannot check an AES-CM one. Either way, the same verdict as libsrtp's.
  Libsrtp clear_tx(p, m, Role::Server, ssrc_any_outbound, false);
  const auto plain = rtcp_from(0xc1ea, 2);
  Bytes sent = plain;
  ASSERT_EQ(clear_tx.protect(sent, true), srtp_err_status_ok);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sent.begin()));  // in the clear indeed
  Bytes ref = sent;
  const auto expected = verdict(ref_rx.unprotect(ref, true));
  EXPECT_EQ(expected.has_value(), p == Profile::AeadAes128Gcm);
  auto opened = unprotect(*peer, sent, true);
  ASSERT_EQ(opened.has_value(), expected.has_value());
  if (opened) {
    EXPECT_EQ(*opened, plain);
  } else {
    EXPECT_EQ(opened.error(), expected.error());
  }
}

// Packets in a network's order, repeated, late, and forged: every one gets libsrtp's verdict, and
// libsrtp's plaintext when taken. Outbound the same for a sender that repeats sequence numbers.
TEST_P(SrtpProfiles, JudgesEveryPacketAsLibsrtpDoes) {
  const Profile p = GetParam().profile;
  const auto m = material(p, 23);
  std::map<std::string, std::map<std::string, int>> tally;  // "rtp in" → verdict → count
  auto name = [](const std::expected<void, SrtpError>& v) {
    return v ? std::string("ok") : std::string(to_string(v.error()));
  };
  for (const bool rtcp : {false, true}) {
    // Two streams interleaved, one crossing the sequence number wrap, each packet with its number.
    std::vector<Bytes> plain;
    for (std::size_t i = 0; i < 700; ++i) {
      const bool a = i % 3 != 0;
      const auto seq = static_cast<std::uint16_t>(a ? 65300 + i * 2 / 3 : i / 3);
      plain.push_back(rtcp ? rtcp_from(a ? 0xa : 0xb, i % 3) : shaped_rtp({a ? 0xau : 0xbu, 20 + i % 50, i % 3, -1}, seq));
    }
    const std::string kind = rtcp ? "rtcp" : "rtp";

    auto ours = SrtpSession::create(p, m, Role::Client);
    ASSERT_TRUE(ours);
    Libsrtp ref_tx(p, m, Role::Client, ssrc_any_outbound);
    for (const auto& d : jitter(plain.size(), rtcp ? 11 : 12, false)) {
      Bytes ref = plain[d.item];
      const auto expected = verdict(ref_tx.protect(ref, rtcp));
      Bytes out(plain[d.item].size() + MAX_TRAILER);
      auto n = rtcp ? ours->protect_rtcp(plain[d.item], out) : ours->protect_rtp(plain[d.item], out);
      ASSERT_EQ(n.has_value(), expected.has_value()) << kind << " protect of " << d.item;
      if (n) {
        ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), ref) << kind << " " << d.item;
      } else {
        EXPECT_EQ(n.error(), expected.error()) << kind << " protect of " << d.item;
      }
      ++tally[kind + " out"][name(expected)];
    }

    Libsrtp src(p, m, Role::Client, ssrc_any_outbound);
    std::vector<Bytes> sealed;
    for (const auto& b : plain) {
      sealed.push_back(b);
      ASSERT_EQ(src.protect(sealed.back(), rtcp), srtp_err_status_ok);
    }
    auto peer = SrtpSession::create(p, m, Role::Server);
    ASSERT_TRUE(peer);
    Libsrtp ref_rx(p, m, Role::Client, ssrc_any_inbound);
    for (const auto& d : jitter(sealed.size(), rtcp ? 13 : 14, true)) {
      Bytes wire = sealed[d.item];
      if (d.flip_bit >= 0)
        wire[static_cast<std::size_t>(d.flip_bit / 8) % wire.size()] ^= static_cast<std::uint8_t>(1 << (d.flip_bit % 8));
      Bytes ref = wire;
      const auto expected = verdict(ref_rx.unprotect(ref, rtcp));
      auto got = unprotect(*peer, wire, rtcp);
      const std::string what = kind + " unprotect of " + std::to_string(d.item) + (d.flip_bit >= 0 ? " forged" : "");
      ASSERT_EQ(got.has_value(), expected.has_value()) << what << ": " << (got ? "ok" : to_string(got.error()));
      if (got) {
        EXPECT_EQ(*got, ref) << what;
        if (d.flip_bit < 0) {
          EXPECT_EQ(*got, plain[d.item]) << what;
        }
      } else {
        EXPECT_EQ(got.error(), expected.error()) << what;
      }
      ++tally[kind + " in"][name(expected)];
    }
    const auto& in = tally[kind + " in"];
    const auto count = [&](const char* v) { return in.contains(v) ? in.at(v) : 0; };
    const auto& st = peer->stats();
    EXPECT_EQ(rtcp ? st.rtcp_unprotected : st.rtp_unprotected, static_cast<std::uint64_t>(count("ok")));
    EXPECT_EQ(st.replay_failures, static_cast<std::uint64_t>(count(to_string(SrtpError::Replayed))));
    EXPECT_EQ(st.auth_failures, static_cast<std::uint64_t>(count(to_string(SrtpError::AuthFailed))));
  }
  // The plans must have reached every kind of verdict, or this test proves little.
  for (const char* k : {"rtp in", "rtcp in"}) {
    EXPECT_GT(tally[k]["ok"], 600) << k;
    EXPECT_GT(tally[k][to_string(SrtpError::Replayed)], 40) << k;
    EXPECT_GT(tally[k][to_string(SrtpError::AuthFailed)], 30) << k;
  }
  EXPECT_GT(tally["rtp out"][to_string(SrtpError::Replayed)], 40);  // repeated and too old
  EXPECT_EQ(tally["rtcp out"].size(), 1u);                           // SRTCP counts: all taken
}

// The replay window is the 128 indices up to the highest taken: 127 behind it is still taken if
// unseen, 128 behind is not; the same for the sender's check, and for libsrtp.
TEST_P(SrtpProfiles, ReplayWindowIsTheLast128Indices) {
  const Profile p = GetParam().profile;
  const auto m = material(p, 24);
  for (const bool rtcp : {false, true}) {
    auto plain = [&](std::size_t i) { return rtcp ? rtcp_from(0x5eed, 1) : rtp_packet(static_cast<std::uint16_t>(i)); };
    Libsrtp src(p, m, Role::Client, ssrc_any_outbound);
    std::vector<Bytes> sealed;  // SRTCP index i + 1, or sequence number i
    for (std::size_t i = 0; i <= 300; ++i) {
      sealed.push_back(plain(i));
      ASSERT_EQ(src.protect(sealed.back(), rtcp), srtp_err_status_ok);
    }
    auto peer = SrtpSession::create(p, m, Role::Server);
    ASSERT_TRUE(peer);
    Libsrtp ref_rx(p, m, Role::Client, ssrc_any_inbound);
    const std::pair<std::size_t, bool> in[] = {{300, true}, {173, true}, {172, false}, {173, false}, {299, true}};
    for (const auto& [i, taken] : in) {
      Bytes ref = sealed[i];
      EXPECT_EQ(verdict(ref_rx.unprotect(ref, rtcp)).has_value(), taken) << "libsrtp, " << i;
      EXPECT_EQ(unprotect(*peer, sealed[i], rtcp).has_value(), taken) << (rtcp ? "SRTCP " : "RTP ") << i;
    }
    EXPECT_EQ(peer->stats().replay_failures, 2u);
    if (rtcp) continue;  // the SRTCP sender only counts up
    auto ours = SrtpSession::create(p, m, Role::Client);
    ASSERT_TRUE(ours);
    Libsrtp ref_tx(p, m, Role::Client, ssrc_any_outbound);
    Bytes out(400);
    for (const auto& [i, taken] : in) {
      Bytes ref = plain(i);
      EXPECT_EQ(verdict(ref_tx.protect(ref, false)).has_value(), taken) << "libsrtp, " << i;
      EXPECT_EQ(ours->protect_rtp(plain(i), out).has_value(), taken) << "protect " << i;
    }
  }
}

// Refusals of packets read from the network: each counted once under its kind, and none leaves
// state behind (the good packets open afterwards). libsrtp refuses each the same way.
TEST_P(SrtpProfiles, RefusesMalformedAndForgedPackets) {
  const Profile p = GetParam().profile;
  const bool gcm = p == Profile::AeadAes128Gcm;
  const std::size_t tag = gcm ? 16 : 10;
  auto [client, server] = make_pair(p);
  Libsrtp ref_rx(p, material(p, 1), Role::Client, ssrc_any_inbound);
  const auto rtp = protect(client, rtp_packet(1, 40));
  const auto bare = protect(client, rtp_packet(2, 0));  // header and tag only
  const auto rtcp = protect(client, rtcp_packet(), true);
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto with = [](Bytes b, auto f) {
    f(b);
    return b;
  };
  // Offsets from the end: GCM's SRTCP tag comes before the E||index word, AES-CM's after it.
  const std::size_t rtcp_tag_end = gcm ? 4 : 0, rtcp_word = gcm ? 4 : 4 + tag;
  const struct {
    const char* what;
    bool rtcp;
    Bytes wire;
    SrtpError error;
  } cases[] = {
      {"empty RTP", false, {}, SrtpError::Malformed},
      {"shorter than an RTP header", false, cut(rtp, 11), SrtpError::Malformed},
      {"CSRC count past the end", false, with(rtp, [](Bytes& b) { b[0] |= 0x0f; }), SrtpError::Malformed},
      {"extension header past the end", false, with(cut(rtp, 14), [](Bytes& b) { b[0] |= 0x10; }),
       SrtpError::Malformed},
      {"extension length past the end", false, with(rtp, [](Bytes& b) { b[0] |= 0x10, b[14] = b[15] = 0xff; }),
       SrtpError::Malformed},
      {"no room for the tag", false, cut(bare, bare.size() - 1), SrtpError::Malformed},
      {"flipped payload bit", false, with(rtp, [](Bytes& b) { b[20] ^= 0x04; }), SrtpError::AuthFailed},
      {"flipped tag bit", false, with(rtp, [](Bytes& b) { b.back() ^= 0x80; }), SrtpError::AuthFailed},
      {"empty SRTCP", true, {}, SrtpError::Malformed},
      {"shorter than an SRTCP header and index", true, cut(rtcp, 11), SrtpError::Malformed},
      {"no room for the SRTCP tag", true, cut(rtcp, 8 + tag + 3), SrtpError::Malformed},
      {"flipped SRTCP body bit", true, with(rtcp, [](Bytes& b) { b[12] ^= 0x01; }), SrtpError::AuthFailed},
      {"flipped SRTCP tag bit", true, with(rtcp, [&](Bytes& b) { b[b.size() - 1 - rtcp_tag_end] ^= 0x01; }),
       SrtpError::AuthFailed},
      {"flipped SRTCP index bit", true, with(rtcp, [&](Bytes& b) { b[b.size() - rtcp_word + 3] ^= 0x02; }),
       SrtpError::AuthFailed},
      // With GCM the E flag is authenticated data; libsrtp refuses an unencrypted AES-CM packet unchecked.
      {"cleared E flag", true, with(rtcp, [&](Bytes& b) { b[b.size() - rtcp_word] &= 0x7f; }),
       gcm ? SrtpError::AuthFailed : SrtpError::Failed},
  };
  std::uint64_t auth = 0, other = 0;
  for (const auto& c : cases) {
    const Bytes& wire = c.wire;
    Bytes ref = wire;
    const auto expected = verdict(ref_rx.unprotect(ref, c.rtcp));
    EXPECT_EQ(error_of(expected), c.error) << c.what << ": libsrtp's verdict";
    Bytes out(wire.size());
    EXPECT_EQ(error_of(c.rtcp ? server.unprotect_rtcp(wire, out) : server.unprotect_rtp(wire, out)), c.error) << c.what;
    (c.error == SrtpError::AuthFailed ? auth : other) += 1;
    EXPECT_EQ(server.stats().auth_failures, auth) << c.what;
    EXPECT_EQ(server.stats().other_failures, other) << c.what;
    EXPECT_EQ(server.stats().replay_failures, 0u) << c.what;
  }
  // A forged packet far ahead does not move the window: a good one from before it still opens.
  auto ahead = rtp_packet(1000, 40);
  auto forged = protect(client, ahead);
  forged.back() ^= 1;
  ASSERT_EQ(error_of(unprotect(server, forged)), SrtpError::AuthFailed);
  EXPECT_TRUE(unprotect(server, rtp));
  EXPECT_TRUE(unprotect(server, bare));
  EXPECT_TRUE(unprotect(server, rtcp, true));
  EXPECT_EQ(server.stats().rtp_unprotected, 2u);
  EXPECT_EQ(server.stats().rtcp_unprotected, 1u);
  // The sender refuses what it cannot send: a malformed header, and a sequence number used already.
  const auto plain = rtp_packet(1001, 40);
  auto bad = plain;
  bad[0] |= 0x0f;
  Bytes out(plain.size() + MAX_TRAILER);
  EXPECT_EQ(error_of(client.protect_rtp(bad, out)), SrtpError::Malformed);
  EXPECT_EQ(error_of(client.protect_rtcp(Bytes(7, 0x80), out)), SrtpError::Malformed);
  ASSERT_TRUE(client.protect_rtp(plain, out));
  EXPECT_EQ(error_of(client.protect_rtp(plain, out)), SrtpError::Replayed);
  EXPECT_EQ(client.stats().other_failures, 2u);
  EXPECT_EQ(client.stats().replay_failures, 1u);
}

// RFC 3711 Appendix B.3: the session keys derived from its master key and salt.
TEST(SrtpKdf, DerivesTheRfc3711SessionKeys) {
  auto hex = [](std::string_view s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return b;
  };
  const Bytes key = hex("E1F97A0D3E018BE0D64FA32C06DE4139"), salt = hex("0EC675AD498AFEEBB6960B3AABE6");
  const struct {
    detail::Label label;
    std::string_view expected;
  } cases[] = {
      {detail::Label::RtpKey, "C61E7A93744F39EE10734AFE3FF7A087"},
      {detail::Label::RtpSalt, "30CBBC08863D8C85D49DB34A9AE1"},
      {detail::Label::RtpAuth,
       "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCEE049646C43D9327AD175578EF7227098"
       "6371C10C9A369AC2F94A8C5FBCDDDC256D6E919A48B610EF17C2041E474035766B68642C59BBFC2F34DB60DBDFB2"},
  };
  for (const auto& c : cases) {
    const Bytes expected = hex(c.expected);
    Bytes out(expected.size());
    ASSERT_TRUE(detail::derive_session_key(std::span<const std::uint8_t, 16>(key.data(), 16),
                                           std::span<const std::uint8_t, 14>(salt.data(), 14), c.label, out));
    EXPECT_EQ(out, expected) << static_cast<int>(c.label);
  }
}

// SSRCs per direction are bounded; one more is refused without disturbing the others, and a
// forged packet of a new SSRC is still an authentication failure.
TEST(SrtpSession, KeepsABoundedNumberOfSsrcs) {
  constexpr std::uint32_t LIMIT = 64;
  const auto p = Profile::AeadAes128Gcm;
  auto [client, server] = make_pair(p);
  Libsrtp src(p, material(p, 1), Role::Client, ssrc_any_outbound);
  auto packet = [](std::uint32_t ssrc, std::uint16_t seq) { return shaped_rtp({ssrc, 30, 0, -1}, seq); };
  Bytes out(200);
  for (std::uint32_t ssrc = 1; ssrc <= LIMIT + 1; ++ssrc) {
    auto r = client.protect_rtp(packet(ssrc, 1), out);
    EXPECT_EQ(r.has_value(), ssrc <= LIMIT) << ssrc;
    Bytes wire = packet(ssrc, 1);
    ASSERT_EQ(src.protect(wire, false), srtp_err_status_ok);
    auto u = unprotect(server, wire);
    EXPECT_EQ(u.has_value(), ssrc <= LIMIT) << ssrc;
    if (ssrc > LIMIT) {
      EXPECT_EQ(error_of(u), SrtpError::Failed);
    }
  }
  EXPECT_EQ(client.stats().other_failures, 1u);
  EXPECT_EQ(server.stats().other_failures, 1u);
  EXPECT_TRUE(client.protect_rtp(packet(LIMIT, 2), out));
  Bytes wire = packet(LIMIT, 2);
  ASSERT_EQ(src.protect(wire, false), srtp_err_status_ok);
  EXPECT_TRUE(unprotect(server, wire));
  auto forged = packet(LIMIT + 7, 1);
  ASSERT_EQ(src.protect(forged, false), srtp_err_status_ok);
  forged.back() ^= 1;
  EXPECT_EQ(error_of(unprotect(server, forged)), SrtpError::AuthFailed);
}

TEST(SrtpSession, KeyingMaterialLengthsFollowTheProfile) {
  EXPECT_EQ(keying_material_length(Profile::AeadAes128Gcm), 56u);      // 2 × (16 + 12)
  EXPECT_EQ(keying_material_length(Profile::AesCm128HmacSha1_80), 60u);  // 2 × (16 + 14)
  for (auto p : {Profile::AeadAes128Gcm, Profile::AesCm128HmacSha1_80}) {
    for (std::size_t n : {std::size_t{0}, keying_material_length(p) - 1, keying_material_length(p) + 1})
      EXPECT_FALSE(SrtpSession::create(p, Bytes(n, 1), Role::Client)) << n;
  }
  EXPECT_FALSE(SrtpSession::create(static_cast<Profile>(0x0002), Bytes(60, 1), Role::Client));
}

TEST(SrtpSession, RefusesBuffersTooSmallAndPacketsTooShort) {
  auto [client, server] = make_pair(Profile::AeadAes128Gcm);
  const auto plain = rtp_packet(1);
  Bytes small(plain.size() + 4);
  auto r = client.protect_rtp(plain, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SrtpError::BufferTooSmall);
  const auto sealed = protect(client, plain);
  Bytes tiny(sealed.size() - 1);
  auto u = server.unprotect_rtp(sealed, tiny);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), SrtpError::BufferTooSmall);
  Bytes out(64);
  auto s = server.unprotect_rtp(std::span<const std::uint8_t>(sealed.data(), 11), out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), SrtpError::Malformed);
  EXPECT_EQ(server.stats().auth_failures, 0u);
  // Every entry point checks its room before it touches anything, and counts nothing for it.
  const auto report = rtcp_packet();
  const auto sealed_rtcp = protect(client, report, true);
  Bytes short_out(report.size() + MAX_TRAILER - 1), buf(sealed.size());
  using Call = std::function<std::expected<std::size_t, SrtpError>()>;
  const std::pair<const char*, Call> small_calls[] = {
      {"protect_rtcp", [&] { return client.protect_rtcp(report, short_out); }},
      {"unprotect_rtcp", [&] { return server.unprotect_rtcp(sealed_rtcp, std::span(buf).first(sealed_rtcp.size() - 1)); }},
      {"protect_rtp_in_place", [&] { return client.protect_rtp_in_place(buf, buf.size() - MAX_TRAILER + 1); }},
      {"unprotect_rtp_in_place", [&] { return server.unprotect_rtp_in_place(buf, buf.size() + 1); }},
      {"unprotect_rtcp_in_place", [&] { return server.unprotect_rtcp_in_place(buf, buf.size() + 1); }},
  };
  for (const auto& [what, call] : small_calls) EXPECT_EQ(error_of(call()), SrtpError::BufferTooSmall) << what;
  EXPECT_EQ(client.stats().other_failures, 0u);
  EXPECT_EQ(server.stats().other_failures, 1u);  // the 11-byte packet only
  // Larger than any datagram: refused, not encrypted.
  const Bytes huge(65536, 0x80);
  Bytes huge_out(huge.size() + MAX_TRAILER);
  EXPECT_EQ(error_of(client.protect_rtp(huge, huge_out)), SrtpError::Malformed);
  EXPECT_EQ(error_of(server.unprotect_rtp(huge, huge_out)), SrtpError::Malformed);
  EXPECT_EQ(client.stats().other_failures, 1u);
  EXPECT_EQ(server.stats().other_failures, 2u);  // the 11-byte packet and this one
  // The earlier refusals did not consume the packets.
  EXPECT_TRUE(unprotect(server, sealed));
  EXPECT_TRUE(unprotect(server, sealed_rtcp, true));
}

TEST(SrtpSession, MovedFromSessionRefusesWork) {
  auto [client, server] = make_pair(Profile::AeadAes128Gcm);
  SrtpSession taken = std::move(client);
  Bytes out(400);
  const auto plain = rtp_packet(1);
  EXPECT_FALSE(client.protect_rtp(plain, out));  // NOLINT(bugprone-use-after-move): that's the point
  EXPECT_TRUE(taken.protect_rtp(plain, out));
}

TEST(SrtpSession, SessionsCanBeCreatedFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&ok, t] {
      for (int i = 0; i < 20; ++i) {
        const auto m = material(Profile::AeadAes128Gcm, static_cast<std::uint8_t>(t));
        auto c = SrtpSession::create(Profile::AeadAes128Gcm, m, Role::Client);
        auto s = SrtpSession::create(Profile::AeadAes128Gcm, m, Role::Server);
        if (!c || !s) continue;
        Bytes out(400), back(400);
        const auto plain = rtp_packet(static_cast<std::uint16_t>(i + 1));
        auto n = c->protect_rtp(plain, out);
        if (!n) continue;
        auto k = s->unprotect_rtp(std::span<const std::uint8_t>(out.data(), *n), back);
        if (k && *k == plain.size() && std::equal(plain.begin(), plain.end(), back.begin())) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
}

}  // namespace
}  // namespace rtc::srtp

namespace rtc::srtp {
namespace {

// Per-packet cost of protect and unprotect for a 20 ms Opus-sized packet, beside libsrtp in place
// on the same packets (ours also copies into the caller's buffer). Printed, not asserted:
// sanitizer builds are several times slower than release ones. Every packet must still come back.
TEST(SrtpSessionCost, PrintsProtectAndUnprotectPerPacket) {
  constexpr int N = 20000;
  for (auto p : {Profile::AeadAes128Gcm, Profile::AesCm128HmacSha1_80}) {
    auto [client, server] = make_pair(p);
    auto [ref_tx, ref_rx] = make_pair(p);
    std::vector<Bytes> plain;
    for (int i = 0; i < N; ++i) plain.push_back(rtp_packet(static_cast<std::uint16_t>(i + 1), 120));
    std::vector<Bytes> sealed(N, Bytes(120 + 12 + MAX_TRAILER)), opened(N, Bytes(120 + 12 + MAX_TRAILER));
    std::vector<std::size_t> len(N);
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    for (int i = 0; i < N; ++i) len[i] = client.protect_rtp(plain[i], sealed[i]).value_or(0);
    auto t1 = clock::now();
    int ok = 0;
    for (int i = 0; i < N; ++i) {
      auto n = server.unprotect_rtp(std::span<const std::uint8_t>(sealed[i].data(), len[i]), opened[i]);
      ok += n && *n == plain[i].size() && std::equal(plain[i].begin(), plain[i].end(), opened[i].begin());
    }
    auto t2 = clock::now();
    EXPECT_EQ(ok, N);
    // Reference: the same work through libsrtp, in place.
    srtp_policy_t pol;
    const auto m = material(p, 3);
    Bytes key(m.begin(), m.begin() + 16);
    key.insert(key.end(), m.begin() + 32, m.begin() + 32 + static_cast<std::ptrdiff_t>(master_salt_length(p)));
    std::memset(&pol, 0, sizeof pol);
    if (p == Profile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
    } else {
      srtp_crypto_policy_set_rtp_default(&pol.rtp);
      srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
    }
    pol.key = key.data();
    srtp_t tx = nullptr, rx = nullptr;
    pol.ssrc.type = ssrc_any_outbound;
    ASSERT_EQ(srtp_create(&tx, &pol), srtp_err_status_ok);
    pol.ssrc.type = ssrc_any_inbound;
    ASSERT_EQ(srtp_create(&rx, &pol), srtp_err_status_ok);
    std::vector<Bytes> buf(N, Bytes(200));
    std::vector<int> rlen(N);
    for (int i = 0; i < N; ++i) std::memcpy(buf[i].data(), plain[i].data(), plain[i].size());
    auto r0 = clock::now();
    for (int i = 0; i < N; ++i) {
      rlen[i] = static_cast<int>(plain[i].size());
      srtp_protect(tx, buf[i].data(), &rlen[i]);
    }
    auto r1 = clock::now();
    int rok = 0;
    for (int i = 0; i < N; ++i) rok += srtp_unprotect(rx, buf[i].data(), &rlen[i]) == srtp_err_status_ok;
    auto r2 = clock::now();
    srtp_dealloc(tx);
    srtp_dealloc(rx);
    EXPECT_EQ(rok, N);
    auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count() / N; };
    std::printf("%s: protect %.2f us/packet (in-place libsrtp %.2f, ratio %.2f); unprotect %.2f us/packet "
                "(in-place libsrtp %.2f, ratio %.2f)\n",
                p == Profile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80", us(t1 - t0),
                us(r1 - r0), us(t1 - t0) / us(r1 - r0), us(t2 - t1), us(r2 - r1), us(t2 - t1) / us(r2 - r1));
  }
}

}  // namespace
}  // namespace rtc::srtp
