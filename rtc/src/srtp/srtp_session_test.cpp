#include "srtp/session.hpp"

#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "rtcp/packet.hpp"
#include "rtp/packet.hpp"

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
    auto sender = SrtpSession::create(p, m, role);  // also runs srtp_init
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
  // The earlier refusals did not consume the packet.
  EXPECT_TRUE(unprotect(server, sealed));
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
// on the same packets (our copy into the caller's buffer is the difference). Printed, not asserted:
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
    // Reference: the same work straight through the session's libsrtp contexts' API, in place.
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
