/*
 * Keeps the RTP numbers for one outgoing or one incoming stream and turns them into RTCP reports.
 * Sending goes through stamp(), which hands out the sequence number and timestamp and updates the
 * counters that sender_report() reads. Receiving goes through on_packet(), which decides whether a
 * packet counts; report_block() derives loss and delay from those counters and the last sender
 * report. Nothing here locks, so a call that changes a stream must not overlap another call on it.
 */
#include "peer/rtp_session.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace rtc::session {

namespace {
std::uint32_t random_u32() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}
constexpr std::uint16_t MAX_DROPOUT = 3000;  // RFC 3550 A.1
constexpr std::uint16_t MAX_MISORDER = 100;
constexpr std::uint32_t RTP_SEQ_MOD = 1u << 16;
}  // namespace

std::uint64_t ntp_now() {
  using namespace std::chrono;
  const auto since_unix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  constexpr std::uint64_t UNIX_TO_NTP = 2208988800ull;  // 1900-01-01 to 1970-01-01 in seconds
  const std::uint64_t secs = static_cast<std::uint64_t>(since_unix / 1000000000) + UNIX_TO_NTP;
  // The nanoseconds stay below 2^30, so the shift by 32 fits in 64 bits; half a second gives
  // 0x80000000.
  const std::uint64_t frac = (static_cast<std::uint64_t>(since_unix % 1000000000) << 32) / 1000000000;
  return (secs << 32) | frac;
}

SendStream::SendStream(std::uint32_t ssrc, std::uint32_t clock_rate)
    : ssrc_(ssrc), clock_rate_(clock_rate), seq_(static_cast<std::uint16_t>(random_u32())), ts_(random_u32()) {}

rtp::RtpPacket SendStream::next(std::uint8_t payload_type, std::span<const std::uint8_t> payload,
                                std::uint32_t samples, bool marker) {
  rtp::RtpPacket p;
  p.marker = marker;
  p.payload_type = payload_type;
  const auto st = stamp(payload.size(), samples);
  p.sequence = st.sequence;
  p.timestamp = st.timestamp;
  p.ssrc = ssrc_;
  p.payload.assign(payload.begin(), payload.end());
  return p;
}

SendStream::Stamp SendStream::stamp(std::size_t payload_size, std::uint32_t samples, Clock::time_point taken) {
  const Stamp st{seq_++, ts_};
  // Saved before the advance, because sender reports extrapolate from the timestamp this packet
  // carries, not from the next one's.
  last_ts_ = ts_;
  last_sent_ = taken;
  ts_ += samples;
  ++packets_;
  octets_ += static_cast<std::uint32_t>(payload_size);
  return st;
}

rtcp::SenderReport SendStream::sender_report(std::uint64_t ntp, Clock::time_point now) const {
  rtcp::SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_timestamp = ntp;
  // Before the first packet there is no send time to extrapolate from, so the upcoming timestamp
  // is reported as it is.
  std::uint32_t ts = last_ts_.value_or(ts_);
  if (last_ts_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sent_).count();
    // At 48 kHz, 100000 µs adds 4800. A `now` earlier than the send time counts as zero instead of
    // becoming a huge unsigned value.
    ts += static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) * clock_rate_ /
                                     1000000);
  }
  sr.rtp_timestamp = ts;
  sr.packet_count = packets_;
  sr.octet_count = octets_;
  return sr;
}

bool ReceiveStream::on_packet(std::uint16_t sequence, std::uint32_t timestamp, std::size_t payload_size,
                              Clock::time_point arrival) {
  const std::uint16_t seq = sequence;
  if (!started_) {
    started_ = true;
    base_seq_ = seq;
    max_seq_ = seq;
    // Lies outside the 16-bit range, so no sequence number can match it before a first jump has
    // been seen.
    bad_seq_ = RTP_SEQ_MOD + 1;
    cycles_ = 0;
  } else {
    // Distance ahead modulo 2^16: after 65535, sequence 0 gives 1, while a packet one behind gives
    // 65535. Below 3000 is progress, the top 99 values are late arrivals, and the rest is a jump.
    const std::uint16_t udelta = static_cast<std::uint16_t>(seq - max_seq_);
    if (udelta == 0) return false;  // duplicate of the newest packet
    if (udelta < MAX_DROPOUT) {
      if (seq < max_seq_) cycles_ += RTP_SEQ_MOD;  // wrapped
      max_seq_ = seq;
    } else if (udelta <= RTP_SEQ_MOD - MAX_MISORDER) {
      // A very large jump: the source may have restarted; take it on the second packet in a row.
      if (seq == bad_seq_) {
        // The number that confirms the jump becomes the new base, so the refused packet before it
        // counts neither as received nor as lost.
        base_seq_ = seq;
        max_seq_ = seq;
        cycles_ = 0;
        received_ = 0;
        received_prior_ = 0;
        expected_prior_ = 0;
      } else {
        bad_seq_ = (seq + 1u) & (RTP_SEQ_MOD - 1);
        return false;
      }
    }
    // else: a late or reordered packet, counted but not moving the highest number.
  }
  ++received_;
  bytes_ += payload_size;

  // RFC 3550 A.8 interarrival jitter in timestamp units.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
  const std::int64_t arrival_units = us * static_cast<std::int64_t>(clock_rate_) / 1000000;
  const std::int64_t transit = arrival_units - static_cast<std::int64_t>(timestamp);
  if (transit_) {
    const double d = std::fabs(static_cast<double>(transit - *transit_));
    // Moves a sixteenth of the way to the new difference: from 0, a change of 480 units gives 30.
    jitter_ += (d - jitter_) / 16.0;
  }
  transit_ = transit;
  return true;
}

void ReceiveStream::on_sender_report(const rtcp::SenderReport& sr, Clock::time_point arrival) {
  last_sr_ = ntp_middle(sr.ntp_timestamp);
  last_sr_arrival_ = arrival;
}

std::int64_t ReceiveStream::cumulative_lost() const {
  if (!started_) return 0;
  // For 10, 11, 13, 14 this expects 5 and finds 1 lost. Repeats of older packets count as
  // received, so the result can be negative.
  const std::int64_t expected = static_cast<std::int64_t>(extended_highest()) - base_seq_ + 1;
  return expected - static_cast<std::int64_t>(received_);
}

rtcp::ReportBlock ReceiveStream::report_block(Clock::time_point now) {
  rtcp::ReportBlock b;
  b.ssrc = ssrc_;
  if (!started_) return b;
  // RFC 3550 A.3.
  const std::uint32_t expected = extended_highest() - base_seq_ + 1;
  const std::uint32_t expected_interval = expected - expected_prior_;
  expected_prior_ = expected;
  const std::uint64_t received_interval = received_ - received_prior_;
  received_prior_ = received_;
  const std::int64_t lost_interval = static_cast<std::int64_t>(expected_interval) - static_cast<std::int64_t>(received_interval);
  // Two lost of four gives 128. The result cannot reach 256: the highest number moves only with a
  // counted packet, so a nonzero interval holds at least one arrival.
  b.fraction_lost = (expected_interval == 0 || lost_interval <= 0)
                        ? 0
                        : static_cast<std::uint8_t>((lost_interval << 8) / expected_interval);
  // 24-bit signed on the wire.
  b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(cumulative_lost(), -0x800000, 0x7FFFFF));
  b.highest_sequence = extended_highest();
  b.jitter = static_cast<std::uint32_t>(jitter_);
  if (last_sr_arrival_) {
    b.last_sr = last_sr_;
    // Units of 1/65536 s (RFC 3550 §6.4.1).
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_sr_arrival_).count();
    b.delay_since_last_sr = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) * 65536 / 1000000);
  }
  return b;
}

}  // namespace rtc::session
