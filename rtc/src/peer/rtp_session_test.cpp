// The RTP session's numbering and the receiver statistics its reports carry (RFC 3550 A.1, A.3).
#include "peer/rtp_session.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::session {
namespace {

using namespace std::chrono_literals;

// on_packet() does not look at the SSRC, so the fixed 42 also serves streams created with another
// one.
rtp::RtpPacket packet(std::uint16_t seq, std::uint32_t ts = 0) {
  rtp::RtpPacket p;
  p.sequence = seq;
  p.timestamp = ts;
  p.ssrc = 42;
  p.payload.assign(10, 1);
  return p;
}

TEST(SendStream, NumbersAndStampsEachFrameFromARandomStart) {
  SendStream a(7, 48000), b(7, 48000);
  std::vector<std::uint8_t> frame(33, 9);
  auto p0 = a.next(111, frame, 960);
  auto p1 = a.next(111, frame, 960);
  auto p2 = a.next(111, frame, 480);
  auto p3 = a.next(111, frame, 960);
  // The sum is an int, so the cast back to 16 bits keeps this true when the random start is 65535.
  EXPECT_EQ(static_cast<std::uint16_t>(p0.sequence + 1), p1.sequence);
  EXPECT_EQ(static_cast<std::uint16_t>(p1.sequence + 1), p2.sequence);
  EXPECT_EQ(p1.timestamp - p0.timestamp, 960u);
  // A timestamp advances by the duration of the packet before it, and p3 follows the 480-sample
  // p2.
  EXPECT_EQ(p3.timestamp - p2.timestamp, 480u);
  EXPECT_EQ(p0.ssrc, 7u);
  EXPECT_EQ(p0.payload_type, 111);
  EXPECT_EQ(a.packets(), 4u);
  EXPECT_EQ(a.octets(), 4u * 33);
  // Two streams do not start at the same place (RFC 3550 §5.1: random initial values).
  auto q0 = b.next(111, frame, 960);
  // Either value alone could coincide by chance, the 16-bit sequence most easily, so the test
  // fails only when both match.
  EXPECT_FALSE(q0.sequence == p0.sequence && q0.timestamp == p0.timestamp);
}

TEST(SendStream, SkippedMediaTimeMovesTheTimestampButNotTheSequenceOrCounts) {
  SendStream s(7, 48000);
  std::vector<std::uint8_t> frame(20, 1);
  auto p0 = s.next(111, frame, 960);
  s.skip(3 * 960);
  auto p1 = s.next(111, frame, 960);
  s.skip(0);
  auto p2 = s.next(111, frame, 960);
  EXPECT_EQ(p1.timestamp - p0.timestamp, 4u * 960);
  EXPECT_EQ(p2.timestamp - p1.timestamp, 960u);
  EXPECT_EQ(static_cast<std::uint16_t>(p0.sequence + 1), p1.sequence);
  EXPECT_EQ(static_cast<std::uint16_t>(p1.sequence + 1), p2.sequence);
  EXPECT_EQ(s.packets(), 3u);
  EXPECT_EQ(s.octets(), 60u);
}

TEST(SendStream, SenderReportExtrapolatesTheTimestampToTheReportInstant) {
  SendStream s(7, 48000);
  std::vector<std::uint8_t> frame(10, 0);
  auto p = s.next(111, frame, 960);
  // The report instant lies at least 100 ms after the send time stamp() took, which gives the
  // lower bound; the upper one leaves another 100 ms for a slow run.
  const auto sr = s.sender_report(ntp_now(), Clock::now() + 100ms);
  EXPECT_EQ(sr.ssrc, 7u);
  EXPECT_EQ(sr.packet_count, 1u);
  EXPECT_EQ(sr.octet_count, 10u);
  const std::uint32_t ahead = sr.rtp_timestamp - p.timestamp;
  EXPECT_GE(ahead, 4800u);  // 100 ms at 48 kHz
  EXPECT_LT(ahead, 4800u + 4800u);
}

struct LossCase {
  const char* name;
  std::vector<std::uint16_t> seqs;
  std::uint32_t highest;  // extended
  std::int32_t lost;
  // Packets accepted since the base was last set; a confirmed restart begins again from zero.
  std::uint64_t counted;
};

class ReceiveCases : public ::testing::TestWithParam<LossCase> {};

TEST_P(ReceiveCases, ExtendedHighestAndLoss) {
  ReceiveStream r(42, 48000);
  for (auto s : GetParam().seqs) r.on_packet(packet(s), Clock::now());
  auto block = r.report_block(Clock::now());
  EXPECT_EQ(block.highest_sequence, GetParam().highest);
  EXPECT_EQ(block.cumulative_lost, GetParam().lost);
  EXPECT_EQ(r.packets_received(), GetParam().counted);
  EXPECT_EQ(block.ssrc, 42u);
}

// In "wraps", 0 after 65535 adds a cycle of 65536, so the last number is 65537. In
// "restart_confirmed", 30000 is refused and 30001 becomes the base, leaving two counted packets
// and forgetting 10 and 11. In "reordered", the late 11 fills the gap that 12 opened.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReceiveCases,
    ::testing::Values(LossCase{"in_order", {10, 11, 12, 13}, 13, 0, 4},
                      LossCase{"one_missing", {10, 11, 13, 14}, 14, 1, 4},
                      LossCase{"reordered", {10, 12, 11, 13}, 13, 0, 4},
                      LossCase{"duplicate_of_newest", {10, 11, 11, 12}, 12, 0, 3},
                      LossCase{"wraps", {65534, 65535, 0, 1}, 65536 + 1, 0, 4},
                      // A jump far ahead is taken only when the next packet confirms it.
                      LossCase{"restart_confirmed", {10, 11, 30000, 30001, 30002}, 30002, 0, 2},
                      LossCase{"stray_jump_ignored", {10, 11, 30000, 12}, 12, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveStream, FractionLostIsPerReportInterval) {
  ReceiveStream r(42, 48000);
  for (std::uint16_t s : {1, 2, 3, 4}) r.on_packet(packet(s), Clock::now());
  // This call also moves the marks to 4 expected and 4 received; without it the next fraction
  // would be 2 of 8, or 64.
  EXPECT_EQ(r.report_block(Clock::now()).fraction_lost, 0);
  // 4 expected since the last report, 2 arrived: half lost, 128/256.
  for (std::uint16_t s : {6, 8}) r.on_packet(packet(s), Clock::now());
  auto b = r.report_block(Clock::now());
  EXPECT_EQ(b.fraction_lost, 128);
  EXPECT_EQ(b.cumulative_lost, 2);
}

TEST(ReceiveStream, EchoesTheLastSenderReportAndTheDelaySinceIt) {
  ReceiveStream r(42, 48000);
  // report_block() returns before filling in the sender report fields until a packet has arrived,
  // so one is needed here.
  r.on_packet(packet(1), Clock::now());
  EXPECT_EQ(r.report_block(Clock::now()).last_sr, 0u);  // none yet
  rtcp::SenderReport sr;
  sr.ssrc = 42;
  sr.ntp_timestamp = 0x0123456789ABCDEFull;
  const auto at = Clock::now();
  r.on_sender_report(sr, at);
  // Counting from `at` rather than a fresh clock reading makes the delay exactly 500 ms, however
  // long the test takes.
  auto b = r.report_block(at + 500ms);
  EXPECT_EQ(b.last_sr, 0x456789ABu);  // the middle 32 bits
  EXPECT_NEAR(static_cast<double>(b.delay_since_last_sr), 32768.0, 2.0);  // 0.5 s in 1/65536 s
}

TEST(ReceiveStream, JitterGrowsWithUnevenArrival) {
  ReceiveStream even(1, 48000), uneven(2, 48000);
  auto t = Clock::now();
  for (std::uint16_t i = 0; i < 50; ++i) {
    // 20 ms at 48 kHz is 960 units, the same as the timestamp step, so transit stays constant and
    // adds no jitter.
    even.on_packet(packet(i, 960u * i), t + i * 20ms);
    // Odd packets come 10 ms late, so transit changes by 480 units at each step; over 49 steps the
    // average climbs to about 460.
    uneven.on_packet(packet(i, 960u * i), t + i * 20ms + ((i % 2) ? 10ms : 0ms));
  }
  EXPECT_LT(even.jitter(), 1.0);
  EXPECT_GT(uneven.jitter(), 200.0);  // ~480 timestamp units of alternating delay
}

}  // namespace
}  // namespace rtc::session
