// Route classification from a statistics report, the candidate kind word of the log lines, and
// which ICE configurations can gather nothing at all.
#include "route.hpp"

#include <gtest/gtest.h>

#include "call/call.hpp"

namespace quillamar::call {
namespace {

using T = glacis::CandidateType;
using St = glacis::CandidatePairState;

// The defaults describe a succeeded, nominated pair, so a case that is only about candidate types
// needs just the three ids.
struct Pair {
  std::string id, local, remote;
  St state = St::Succeeded;
  bool nominated = true;
  double rtt_s = 0;
};
// Local unless stated otherwise; the flag decides which of the two record types the candidate is
// stored as.
struct Cand {
  std::string id;
  T type;
  bool local = true;
};

// Builds a report from short descriptions. Pairs and candidates land in the same map, as the
// classifier expects to find them, and a repeated key would overwrite the earlier record.
rtc::StatsReport report(std::vector<Pair> pairs, std::vector<Cand> cands) {
  rtc::StatsReport r;
  for (auto& p : pairs) {
    rtc::CandidatePairStatsRecord rec;
    rec.stats.local_candidate_id = p.local;
    rec.stats.remote_candidate_id = p.remote;
    rec.stats.state = p.state;
    rec.stats.nominated = p.nominated;
    rec.stats.current_round_trip_time = p.rtt_s;
    r.reports[p.id] = rec;
  }
  // The map key gets the prefix "c-" while the record keeps the bare id. A pair naming "l"
  // therefore matches only through the id in the record; a lookup by report key would find nothing
  // and give "?".
  for (auto& c : cands) {
    glacis::CandidateStats s;
    s.id = c.id;
    s.candidate_type = c.type;
    if (c.local)
      r.reports["c-" + c.id] = rtc::LocalCandidateStatsRecord{s};
    else
      r.reports["c-" + c.id] = rtc::RemoteCandidateStatsRecord{s};
  }
  return r;
}

struct RouteCase {
  const char* name;
  std::vector<Pair> pairs;
  std::vector<Cand> cands;
  // Expected; an empty kind means no route.
  std::string kind, label, local_type, remote_type;
  // Stays 0 where a case leaves it out, which matches the zero round-trip time a pair has by
  // default.
  double rtt_ms = 0;
};

// Each case covers one decision: which candidate types give which kind, what a missing candidate
// record does, and which pair wins when there are several. In the last pair choice, "b" is
// nominated but still waiting, so the succeeded pair "a" must be taken.
TEST(ClassifyRoute, NamesTheRouteOfTheSucceededPreferablyNominatedPair) {
  const std::vector<RouteCase> cases = {
      {"both host", {{"p", "l", "r"}}, {{"l", T::Host}, {"r", T::Host, false}},
       "lan", "Ryšys: vietinis tinklas (LAN)", "host", "host"},
      {"host and server reflexive", {{"p", "l", "r"}}, {{"l", T::Host}, {"r", T::ServerReflexive, false}},
       "p2p", "Ryšys: tiesioginis P2P (internetu)", "host", "srflx"},
      {"both peer reflexive", {{"p", "l", "r"}}, {{"l", T::PeerReflexive}, {"r", T::PeerReflexive, false}},
       "p2p", "Ryšys: tiesioginis P2P (internetu)", "prflx", "prflx"},
      {"local relay, remote host", {{"p", "l", "r"}}, {{"l", T::Relay}, {"r", T::Host, false}},
       "relay", "Ryšys: per serverį (TURN)", "relay", "host"},
      {"local host, remote relay", {{"p", "l", "r"}}, {{"l", T::Host}, {"r", T::Relay, false}},
       "relay", "Ryšys: per serverį (TURN)", "host", "relay"},
      {"remote candidate without a record", {{"p", "l", "r"}}, {{"l", T::Relay}},
       "unknown", "Ryšys: nežinomas", "relay", "?"},
      {"unspecified type is known but not host", {{"p", "l", "r"}}, {{"l", T::Unspecified}, {"r", T::Host, false}},
       "p2p", "Ryšys: tiesioginis P2P (internetu)", "Unknown candidate type", "host"},
      {"no succeeded pair", {{"p", "l", "r", St::InProgress}, {"q", "l", "r", St::Failed}},
       {{"l", T::Host}, {"r", T::Host, false}}, "", "", "", ""},
      {"nominated beats an earlier succeeded one",
       {{"a", "l1", "r1", St::Succeeded, false}, {"b", "l2", "r2", St::Succeeded, true}},
       {{"l1", T::Host}, {"r1", T::Host, false}, {"l2", T::Relay}, {"r2", T::Host, false}},
       "relay", "Ryšys: per serverį (TURN)", "relay", "host"},
      {"succeeded but not nominated when nothing else",
       {{"a", "l1", "r1", St::Succeeded, false}, {"b", "l2", "r2", St::Waiting, true}},
       {{"l1", T::Host}, {"r1", T::ServerReflexive, false}, {"l2", T::Relay}, {"r2", T::Relay, false}},
       "p2p", "Ryšys: tiesioginis P2P (internetu)", "host", "srflx"},
      {"round-trip time in milliseconds, unrounded", {{"p", "l", "r", St::Succeeded, true, 0.0123}},
       {{"l", T::Host}, {"r", T::Host, false}}, "lan", "Ryšys: vietinis tinklas (LAN)", "host", "host", 12.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = classify_route(report(c.pairs, c.cands));
    // A report without a succeeded pair must give no route at all, which differs from the
    // "unknown" route given when a candidate's record is missing.
    if (c.kind.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    // Asserted rather than expected, because the checks below dereference the route; a failure
    // here ends the test, including the remaining cases.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->label, c.label);
    EXPECT_EQ(r->local_type, c.local_type);
    EXPECT_EQ(r->remote_type, c.remote_type);
    // Compares with a tolerance of a few representable steps, since 0.0123 s times 1000 need not
    // come out as exactly the double 12.3.
    EXPECT_DOUBLE_EQ(r->rtt_ms, c.rtt_ms);
    // Holds for every route, as only succeeded pairs can be chosen.
    EXPECT_EQ(r->state, "Succeeded");
  }
}

// Covers the four type words, an upper-case line, a line without a type and an empty one. The
// srflx and relay lines carry further fields after the type, so the word has to be found inside
// the line, not at its end.
TEST(CandidateKindLabel, ReadsTheTypeWordInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"candidate:1 1 udp 2130706431 10.0.0.2 5000 typ host", "host"},
      {"candidate:1 1 UDP 2130706431 10.0.0.2 5000 TYP HOST", "host"},
      {"candidate:2 1 udp 1694498815 1.2.3.4 5001 typ srflx raddr 10.0.0.2 rport 5000", "srflx"},
      {"candidate:3 1 udp 16777215 5.6.7.8 5002 typ relay raddr 1.2.3.4 rport 5001", "relay"},
      {"candidate:4 1 udp 1853824767 1.2.3.4 5003 typ prflx", "prflx"},
      {"candidate:5 1 udp 1 1.2.3.4 5004", "unknown"},
      {"", "unknown"},
  };
  // The line is streamed into the failure message, since the loop has no trace to tell the cases
  // apart.
  for (const auto& [line, kind] : cases) EXPECT_EQ(candidate_kind_label(line), kind) << line;
}

// Both conditions have to hold: a relay-only policy, and no TURN URL among the servers. The cases
// vary one at a time.
TEST(GathersNothing, OnlyARelayPolicyWithoutAnyTurnUrl) {
  // Puts all URLs into a single server entry with two empty strings after them, so an empty list
  // still yields one entry, only without URLs.
  auto cfg = [](rtc::RtcIceTransportPolicy p, std::vector<std::string> urls) {
    rtc::RtcConfiguration c;
    c.ice_transport_policy = p;
    c.ice_servers.push_back({std::move(urls), "", ""});
    return c;
  };
  using P = rtc::RtcIceTransportPolicy;
  EXPECT_TRUE(gathers_nothing(cfg(P::Relay, {"stun:a.example:443", "stun:b.example:443"})));
  EXPECT_TRUE(gathers_nothing(cfg(P::Relay, {})));
  // Here the server list itself is empty, unlike the case above, where one entry without URLs
  // exists.
  EXPECT_TRUE(gathers_nothing(rtc::RtcConfiguration{{}, P::Relay}));
  // The TURN URL stands second, with a leading space and in upper case, and must still count;
  // looking at the first URL only, or comparing case exactly, would fail here.
  EXPECT_FALSE(gathers_nothing(cfg(P::Relay, {"stun:a.example:443", " TURN:t.example:3478?transport=udp"})));
  EXPECT_FALSE(gathers_nothing(cfg(P::Relay, {"turns:t.example:443"})));
  // Without the relay restriction the answer is false even with no URL at all, as host candidates
  // need no server.
  EXPECT_FALSE(gathers_nothing(cfg(P::All, {"stun:a.example:443"})));
  EXPECT_FALSE(gathers_nothing(cfg(P::All, {})));
}

}  // namespace
}  // namespace quillamar::call
