#pragma once
// The RTP session's per-stream bookkeeping (RFC 3550): what a sender numbers and counts, what a
// receiver measures, and the RTCP reports built from both.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "rtcp/packet.hpp"
#include "rtp/packet.hpp"

namespace rtc::session {

using Clock = std::chrono::steady_clock;

// NTP time (RFC 3550 §4): seconds since 1900 in the high word, the fraction in the low word.
std::uint64_t ntp_now();
inline std::uint32_t ntp_middle(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

// A local stream: one SSRC, a random first sequence number and timestamp (RFC 3550 §5.1).
class SendStream {
 public:
  SendStream(std::uint32_t ssrc, std::uint32_t clock_rate);

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint32_t clock_rate() const { return clock_rate_; }

  // The next packet carrying `payload`, stamped with the current timestamp; then the timestamp
  // moves on by `samples` (the frame's duration in clock units).
  rtp::RtpPacket next(std::uint8_t payload_type, std::span<const std::uint8_t> payload, std::uint32_t samples,
                      bool marker = false);
  // The same numbering without building a packet: the sequence number and timestamp for a
  // payload of `payload_size` bytes, counted as sent. `taken` is when the frame was handed over
  // (a frame kept until the keys exist goes out later); sender reports extrapolate from it.
  struct Stamp {
    std::uint16_t sequence;
    std::uint32_t timestamp;
  };
  Stamp stamp(std::size_t payload_size, std::uint32_t samples, Clock::time_point taken = Clock::now());
  // Media time that passed without a packet (frames the source left out): the timestamp moves on,
  // the sequence number does not, since nothing was sent that could be lost (RFC 3550 §5.1).
  void skip(std::uint32_t samples) { ts_ += samples; }

  // RFC 3550 §6.4.1: the RTP timestamp is that of the report's NTP instant, extrapolated from the
  // last packet sent.
  rtcp::SenderReport sender_report(std::uint64_t ntp, Clock::time_point now) const;

  std::uint32_t packets() const { return packets_; }
  std::uint32_t octets() const { return octets_; }
  std::uint16_t next_sequence() const { return seq_; }

 private:
  std::uint32_t ssrc_;
  std::uint32_t clock_rate_;
  std::uint16_t seq_;
  std::uint32_t ts_;
  std::uint32_t packets_ = 0;
  std::uint32_t octets_ = 0;
  std::optional<std::uint32_t> last_ts_;
  Clock::time_point last_sent_{};
};

// A remote stream as seen by its receiver: RFC 3550 A.1 sequence tracking, A.3 loss, A.8 jitter.
class ReceiveStream {
 public:
  ReceiveStream(std::uint32_t ssrc, std::uint32_t clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}

  std::uint32_t ssrc() const { return ssrc_; }
  // Counts one packet that passed SRTP; false for a packet the sequence check refuses (a
  // duplicate of the highest one or a jump that has not yet been confirmed).
  bool on_packet(const rtp::RtpPacket& p, Clock::time_point arrival) {
    return on_packet(p.sequence, p.timestamp, p.payload.size(), arrival);
  }
  bool on_packet(std::uint16_t sequence, std::uint32_t timestamp, std::size_t payload_size, Clock::time_point arrival);
  void on_sender_report(const rtcp::SenderReport& sr, Clock::time_point arrival);
  // The block for the next report; moves the "since last report" marks.
  rtcp::ReportBlock report_block(Clock::time_point now);

  std::uint64_t packets_received() const { return received_; }
  std::uint64_t bytes_received() const { return bytes_; }
  std::uint32_t extended_highest() const { return cycles_ + max_seq_; }
  std::int64_t cumulative_lost() const;
  double jitter() const { return jitter_; }

 private:
  std::uint32_t ssrc_;
  std::uint32_t clock_rate_;
  bool started_ = false;
  std::uint16_t max_seq_ = 0;
  std::uint32_t cycles_ = 0;
  std::uint32_t base_seq_ = 0;
  std::uint32_t bad_seq_ = 0x10001;
  std::uint32_t probation_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint32_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  double jitter_ = 0;
  std::optional<std::int64_t> transit_;
  std::uint32_t last_sr_ = 0;
  std::optional<Clock::time_point> last_sr_arrival_;
};

}  // namespace rtc::session
