#include "dtls/dtls_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <regex>
#include <thread>

namespace rtc::dtls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

DtlsTransport::Options fast(std::vector<SrtpProfile> profiles = {SrtpProfile::aead_aes_128_gcm,
                                                                 SrtpProfile::aes128_cm_sha1_80}) {
  DtlsTransport::Options o;
  // Short enough to keep the lossy cases quick, long enough that a sanitizer build's handshake
  // step does not outlast it and retransmit for no loss.
  o.initial_retransmit = 60ms;
  o.max_retransmit = 500ms;
  o.srtp_profiles = std::move(profiles);
  return o;
}

// Two transports joined by an in-memory pipe. Datagrams queue rather than arrive inside the
// sender's call, the way a socket would deliver them; `drop` sees each one ("a" or "b" for the
// sender and its running count) and may lose it.
struct Pair {
  std::unique_ptr<DtlsTransport> a, b;
  std::deque<Bytes> to_a, to_b;
  int sent_a = 0, sent_b = 0;
  std::function<bool(char, int, const Bytes&)> drop;

  explicit Pair(DtlsTransport::Options oa = fast(), DtlsTransport::Options ob = fast()) {
    auto ca = Certificate::generate();
    auto cb = Certificate::generate();
    EXPECT_TRUE(ca && cb);
    auto ta = DtlsTransport::create([this](auto d) { queue('a', to_b, sent_a, d); }, *ca, oa);
    auto tb = DtlsTransport::create([this](auto d) { queue('b', to_a, sent_b, d); }, *cb, ob);
    EXPECT_TRUE(ta && tb);
    a = std::move(*ta);
    b = std::move(*tb);
  }

  void queue(char from, std::deque<Bytes>& q, int& count, std::span<const std::uint8_t> d) {
    Bytes bytes(d.begin(), d.end());
    const int n = count++;
    if (drop && drop(from, n, bytes)) return;
    q.push_back(std::move(bytes));
  }

  static bool busy(const DtlsTransport& t) {
    return t.state() == State::connecting || t.state() == State::idle;
  }

  // Delivers until both sides have settled and nothing is in flight, sleeping out the
  // retransmission timers when the pipe runs dry.
  void run(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!to_b.empty()) {
        Bytes d = std::move(to_b.front());
        to_b.pop_front();
        b->receive(d);
        continue;
      }
      if (!to_a.empty()) {
        Bytes d = std::move(to_a.front());
        to_a.pop_front();
        a->receive(d);
        continue;
      }
      if (!busy(*a) && !busy(*b)) {
        // A side that finished first may still hold a flight the other needs repeated.
        auto ta = a->timeout(), tb = b->timeout();
        if (!(ta && a->state() == State::connected && b->state() != State::connected) &&
            !(tb && b->state() == State::connected && a->state() != State::connected))
          return;
      }
      auto wait = std::min(a->timeout().value_or(50ms), b->timeout().value_or(50ms));
      std::this_thread::sleep_for(std::max(wait, 1ms));
      a->handle_timeout();
      b->handle_timeout();
    }
  }
};

// The content types of the records packed into one datagram (RFC 6347 §4.1).
std::vector<int> record_types(const Bytes& d) {
  std::vector<int> types;
  for (std::size_t at = 0; at + 13 <= d.size();) {
    types.push_back(d[at]);
    at += 13 + (std::size_t{d[at + 11]} << 8 | d[at + 12]);
  }
  return types;
}

const std::regex kFingerprint("^([0-9A-F]{2}:){31}[0-9A-F]{2}$");

void expect_agreed(const Pair& p, SrtpProfile profile) {
  ASSERT_EQ(p.a->state(), State::connected) << p.a->error();
  ASSERT_EQ(p.b->state(), State::connected) << p.b->error();
  ASSERT_TRUE(p.a->keys() && p.b->keys());
  const SrtpKeys &ka = *p.a->keys(), &kb = *p.b->keys();
  EXPECT_EQ(ka.profile, profile);
  EXPECT_EQ(kb.profile, profile);
  const std::size_t salt = profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
  EXPECT_EQ(ka.client_key.size(), 16u);
  EXPECT_EQ(ka.server_key.size(), 16u);
  EXPECT_EQ(ka.client_salt.size(), salt);
  EXPECT_EQ(ka.server_salt.size(), salt);
  EXPECT_EQ(ka.client_key, kb.client_key);
  EXPECT_EQ(ka.server_key, kb.server_key);
  EXPECT_EQ(ka.client_salt, kb.client_salt);
  EXPECT_EQ(ka.server_salt, kb.server_salt);
  // The two directions must not share a key (RFC 5764 §4.2).
  EXPECT_NE(ka.client_key, ka.server_key);
  EXPECT_NE(ka.client_salt, ka.server_salt);
}

TEST(DtlsCertificate, FingerprintIsSha256InSdpFormAndFreshPerCertificate) {
  auto c1 = Certificate::generate();
  auto c2 = Certificate::generate();
  ASSERT_TRUE(c1 && c2);
  EXPECT_TRUE(std::regex_match((*c1)->fingerprint(), kFingerprint)) << (*c1)->fingerprint();
  EXPECT_EQ((*c1)->fingerprint(), sha256_fingerprint((*c1)->x509()));
  EXPECT_NE((*c1)->fingerprint(), (*c2)->fingerprint());
  auto t1 = DtlsTransport::create(nullptr);
  auto t2 = DtlsTransport::create(nullptr);
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE((*t1)->local_fingerprint(), (*t2)->local_fingerprint());
}

TEST(DtlsTransport, HandshakeCompletesEitherWayRoundAndBothSidesAgreeOnKeys) {
  struct Case {
    const char* name;
    Role a_role;
    bool server_starts_late;  // the ClientHello arrives before the server knows its role
    bool lowercase_with_algorithm;
  };
  const Case cases[] = {
      {"a client", Role::client, false, false},
      {"a server", Role::server, false, false},
      {"server starts after the ClientHello", Role::client, true, false},
      {"fingerprint as the attribute writes it, lower case", Role::server, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<State> seen;
    p.a->on_state([&](State s) { seen.push_back(s); });
    const Role b_role = c.a_role == Role::client ? Role::server : Role::client;
    auto fp_of = [&](const DtlsTransport& t) {
      std::string f = t.local_fingerprint();
      if (!c.lowercase_with_algorithm) return f;
      std::transform(f.begin(), f.end(), f.begin(), [](unsigned char ch) { return std::tolower(ch); });
      return "sha-256 " + f;
    };
    DtlsTransport& client = c.a_role == Role::client ? *p.a : *p.b;
    DtlsTransport& server = c.a_role == Role::client ? *p.b : *p.a;
    if (c.server_starts_late) {
      client.start(Role::client, fp_of(server));
      // Hand the ClientHello over before the server has started.
      auto& q = &server == p.a.get() ? p.to_a : p.to_b;
      ASSERT_FALSE(q.empty());
      for (auto& d : q) server.receive(d);
      q.clear();
      EXPECT_EQ(server.state(), State::idle);
      server.start(Role::server, fp_of(client));
    } else {
      p.a->start(c.a_role, fp_of(*p.b));
      p.b->start(b_role, fp_of(*p.a));
    }
    p.run();
    expect_agreed(p, SrtpProfile::aead_aes_128_gcm);
    EXPECT_EQ(p.a->role(), c.a_role);
    EXPECT_EQ(seen, (std::vector<State>{State::connecting, State::connected}));
    EXPECT_FALSE(p.a->timeout() && p.b->timeout() && client.state() != State::connected);
  }
}

TEST(DtlsTransport, UseSrtpSettlesOnAProfileBothOffer) {
  using P = SrtpProfile;
  struct Case {
    std::vector<P> client, server;
    std::optional<P> agreed;
  };
  const Case cases[] = {
      {{P::aead_aes_128_gcm, P::aes128_cm_sha1_80}, {P::aead_aes_128_gcm, P::aes128_cm_sha1_80}, P::aead_aes_128_gcm},
      {{P::aes128_cm_sha1_80}, {P::aead_aes_128_gcm, P::aes128_cm_sha1_80}, P::aes128_cm_sha1_80},
      {{P::aead_aes_128_gcm, P::aes128_cm_sha1_80}, {P::aes128_cm_sha1_80}, P::aes128_cm_sha1_80},
      {{P::aead_aes_128_gcm}, {P::aes128_cm_sha1_80}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agreed ? profile_name(*c.agreed) : "none in common");
    Pair p(fast(c.client), fast(c.server));
    p.a->start(Role::client, p.b->local_fingerprint());
    p.b->start(Role::server, p.a->local_fingerprint());
    p.run();
    if (c.agreed) {
      expect_agreed(p, *c.agreed);
    } else {
      for (auto* t : {p.a.get(), p.b.get()}) {
        EXPECT_EQ(t->state(), State::failed);
        EXPECT_FALSE(t->keys());
        EXPECT_NE(t->error().find("no SRTP protection profile"), std::string::npos) << t->error();
      }
    }
  }
}

TEST(DtlsTransport, LostFlightsAreRecoveredByTheRetransmissionTimer) {
  struct Case {
    const char* name;
    std::function<bool(char, int, const Bytes&)> drop;
  };
  // Datagram counts per sender: each first flight fits one datagram; retransmissions may split
  // a flight into one record per datagram.
  const Case cases[] = {
      {"the ClientHello, twice", [](char f, int n, const Bytes&) { return f == 'a' && n < 2; }},
      {"the server's first flight and its first repeat", [](char f, int n, const Bytes&) { return f == 'b' && n < 2; }},
      {"both first flights", [](char f, int n, const Bytes&) { return (f == 'a' || f == 'b') && n == 0; }},
      {"the client's second flight", [](char f, int n, const Bytes&) { return f == 'a' && n == 1; }},
      {"every other datagram early on", [](char, int n, const Bytes&) { return n < 12 && n % 2 == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.drop = c.drop;
    EXPECT_FALSE(p.a->timeout());
    p.a->start(Role::client, p.b->local_fingerprint());
    p.b->start(Role::server, p.a->local_fingerprint());
    ASSERT_TRUE(p.a->timeout());
    EXPECT_LE(*p.a->timeout(), 60ms);
    p.run();
    expect_agreed(p, SrtpProfile::aead_aes_128_gcm);
  }
}

TEST(DtlsTransport, TheServersLastFlightLostIsRepeatedWhenTheClientRetransmits) {
  Pair p;
  // The server's final flight carries its ChangeCipherSpec (type 20) and Finished. Losing it
  // leaves the server connected and the client waiting; only the client's retransmission,
  // answered by a server that has already connected, can finish the handshake.
  int lost = 0;
  p.drop = [&](char f, int, const Bytes& d) {
    const auto types = record_types(d);
    const bool final_flight = std::find(types.begin(), types.end(), 20) != types.end();
    if (f == 'b' && final_flight && lost < 2) {
      ++lost;
      return true;
    }
    return false;
  };
  p.a->start(Role::client, p.b->local_fingerprint());
  p.b->start(Role::server, p.a->local_fingerprint());
  p.run();
  EXPECT_EQ(lost, 2);
  expect_agreed(p, SrtpProfile::aead_aes_128_gcm);
}

TEST(DtlsTransport, AWrongFingerprintFailsTheHandshakeWithoutKeys) {
  auto other = Certificate::generate();
  ASSERT_TRUE(other);
  for (Role checker : {Role::client, Role::server}) {
    SCOPED_TRACE(checker == Role::client ? "client checks" : "server checks");
    Pair p;
    // a checks the peer against someone else's fingerprint; b is told the truth.
    p.a->start(checker, (*other)->fingerprint());
    p.b->start(checker == Role::client ? Role::server : Role::client, p.a->local_fingerprint());
    p.run();
    EXPECT_EQ(p.a->state(), State::failed);
    EXPECT_NE(p.a->error().find("does not match the remote description"), std::string::npos) << p.a->error();
    EXPECT_NE(p.a->error().find((*other)->fingerprint()), std::string::npos);
    EXPECT_FALSE(p.a->keys());
    // The alert ends the peer's attempt too, before it has any keys.
    EXPECT_EQ(p.b->state(), State::failed) << state_name(p.b->state());
    EXPECT_FALSE(p.b->keys());
  }
  // No fingerprint at all cannot be checked against.
  Pair p;
  p.a->start(Role::server, "  ");
  EXPECT_EQ(p.a->state(), State::failed);
  EXPECT_FALSE(p.a->error().empty());
}

TEST(DtlsTransport, CloseSendsCloseNotifyAndThePeerCloses) {
  Pair p;
  p.a->start(Role::server, p.b->local_fingerprint());
  p.b->start(Role::client, p.a->local_fingerprint());
  p.run();
  ASSERT_EQ(p.b->state(), State::connected);
  p.a->close();
  EXPECT_EQ(p.a->state(), State::closed);
  ASSERT_EQ(p.to_b.size(), 1u);
  EXPECT_EQ(p.to_b.front()[0], 21);  // an alert record
  p.run();
  EXPECT_EQ(p.b->state(), State::closed);
  // Nothing more leaves a closed transport.
  const int sent = p.sent_a;
  p.a->close();
  p.a->receive(Bytes{22, 0xfe, 0xfd, 0, 0});
  p.a->handle_timeout();
  EXPECT_EQ(p.sent_a, sent);

  // Closing before the handshake finished has no session to notify.
  Pair q;
  q.a->start(Role::server, q.b->local_fingerprint());
  q.a->close();
  EXPECT_EQ(q.a->state(), State::closed);
  EXPECT_EQ(q.sent_a, 0);
}

TEST(DtlsTransport, GarbageDatagramsAreSurvived) {
  std::mt19937 rng(7);
  auto random_datagram = [&] {
    Bytes d(rng() % 300);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    // Mostly with a DTLS-looking record header so the parser gets past the first byte.
    if (d.size() >= 3 && rng() % 4 != 0) {
      d[0] = static_cast<std::uint8_t>(20 + rng() % 4);
      d[1] = 0xfe;
      d[2] = 0xfd;
    }
    return d;
  };
  // A server waiting for a ClientHello, and a connected pair, each get the same noise.
  auto idle = DtlsTransport::create(nullptr, *Certificate::generate(), fast());
  ASSERT_TRUE(idle);
  (*idle)->start(Role::server, std::string(95, 'A'));
  Pair p;
  p.a->start(Role::client, p.b->local_fingerprint());
  p.b->start(Role::server, p.a->local_fingerprint());
  p.run();
  ASSERT_EQ(p.a->state(), State::connected);
  const auto keys = *p.a->keys();
  for (int i = 0; i < 2000; ++i) {
    const Bytes d = random_datagram();
    (*idle)->receive(d);
    p.a->receive(d);
    p.b->receive(d);
  }
  // Unauthenticated records after the handshake are discarded (RFC 6347 §4.1.2.7), so the
  // session and its keys stand.
  p.to_a.clear();
  p.to_b.clear();
  EXPECT_EQ(p.a->state(), State::connected) << p.a->error();
  EXPECT_EQ(p.b->state(), State::connected) << p.b->error();
  EXPECT_EQ(p.a->keys()->client_key, keys.client_key);
  EXPECT_NE((*idle)->state(), State::connected);
}

}  // namespace
}  // namespace rtc::dtls
