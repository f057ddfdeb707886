// Transceivers: local tracks and their senders, remote tracks and their receivers, incoming RTCP
// and the periodic reports.
#include "peer/peer_core.hpp"

namespace rtc {

using namespace rtc::detail;

namespace detail {

// Parses one compound and queues the whole buffer, not its single packets, to every local sender
// it reports on and every receiver whose remote SSRC it names. Recipients are gathered under m,
// and the queues are filled after the lock is gone. The lock order is the connection first, then
// one sender or receiver, as in send_reports. A compound that fails to parse is dropped whole.
void PeerCore::on_rtcp(Bytes plain) {
  auto packets = rtcp::parse_compound(plain);
  if (!packets) return;
  std::vector<std::shared_ptr<SenderCore>> to_senders;
  std::vector<std::shared_ptr<ReceiverCore>> to_receivers;
  {
    std::lock_guard lk(m);
    if (closed) return;
    auto about_sender = [&](std::uint32_t ssrc) {
      for (const auto& t : transceivers) {
        auto sc = t->c_->sender_core;
        if (!sc) continue;
        std::lock_guard sl(sc->m);
        // The search of to_senders keeps a compound with several blocks about one SSRC from being
        // queued to that sender more than once.
        if (sc->stream.ssrc() == ssrc && std::find(to_senders.begin(), to_senders.end(), sc) == to_senders.end())
          to_senders.push_back(sc);
      }
    };
    auto from_remote = [&](std::uint32_t ssrc) -> std::shared_ptr<ReceiverCore> {
      // An SSRC with no entry in by_ssrc yields null, and its packet then reaches no receiver on
      // that account.
      auto it = by_ssrc.find(ssrc);
      if (it == by_ssrc.end()) return nullptr;
      auto rc = it->second->c_->receiver_core;
      if (std::find(to_receivers.begin(), to_receivers.end(), rc) == to_receivers.end()) to_receivers.push_back(rc);
      return rc;
    };
    const auto now = session::Clock::now();
    for (const auto& p : *packets) {
      if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
        if (auto rc = from_remote(sr->ssrc)) {
          std::lock_guard rl(rc->m);
          // Without a stream only the timing update is skipped; from_remote has already listed the
          // receiver for the raw bytes.
          if (rc->stream) rc->stream->on_sender_report(*sr, now);
        }
        // The report's own SSRC names a remote stream, while the SSRCs in its blocks name streams
        // sent from here, so one packet can concern both a receiver and several senders.
        for (const auto& b : sr->reports) about_sender(b.ssrc);
      } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
        (void)from_remote(rr->ssrc);
        for (const auto& b : rr->reports) about_sender(b.ssrc);
      } else if (const auto* sd = std::get_if<rtcp::Sdes>(&p)) {
        for (const auto& c : sd->chunks) (void)from_remote(c.ssrc);
      } else if (const auto* bye = std::get_if<rtcp::Bye>(&p)) {
        for (auto s : bye->ssrcs) (void)from_remote(s);
      } else if (const auto* u = std::get_if<rtcp::Unknown>(&p)) {
        // Feedback (RFC 4585 §6.1): the media source SSRC is the third word.
        if ((u->type == 205 || u->type == 206) && u->raw.size() >= 12) {
          // raw still includes the four header bytes, so the third word is bytes 8 to 11: 81 cd
          // 0002 11223344 55667788 gives 0x55667788. The size test above keeps these reads inside
          // the packet.
          const std::uint32_t media = (std::uint32_t{u->raw[8]} << 24) | (std::uint32_t{u->raw[9]} << 16) |
                                      (std::uint32_t{u->raw[10]} << 8) | u->raw[11];
          about_sender(media);
        }
      }
    }
  }
  for (auto& s : to_senders) try_send(s->rtcp, plain);
  for (auto& r : to_receivers) try_send(r->rtcp, plain);
}

// Takes a snapshot of the report data under the locks, then builds and sends one compound after
// they are released. The shared pointer t keeps the transport alive for that send.
void PeerCore::send_reports() {
  std::shared_ptr<peer::MediaTransport> t;
  std::vector<rtcp::Packet> sr_part;
  std::vector<rtcp::ReportBlock> blocks;
  std::uint32_t reporter = 0;
  {
    std::lock_guard lk(m);
    if (closed || !transport || transport_state != peer::TransportState::connected) return;
    t = transport;
    const auto now = session::Clock::now();
    const auto ntp = session::ntp_now();
    for (const auto& tr : transceivers) {
      {
        std::lock_guard rl(tr->c_->receiver_core->m);
        // The header's count field holds at most 31 blocks and build_compound refuses more, so
        // receivers past the 31st with a stream are left out of this round.
        if (interceptors.receiver_reports() && tr->c_->receiver_core->stream && blocks.size() < 31)
          blocks.push_back(tr->c_->receiver_core->stream->report_block(now));
      }
      if (auto sc = tr->c_->sender_core) {
        std::lock_guard sl(sc->m);
        // The first sender supplies the SSRC for a receiver report even if it has sent nothing
        // yet.
        if (!reporter) reporter = sc->stream.ssrc();
        // A sender without packets gives no sender report, which is what lets a connection that
        // has only received fall through to the receiver report below.
        if (interceptors.sender_reports() && sc->stream.packets() > 0) sr_part.push_back(sc->stream.sender_report(ntp, now));
      }
    }
  }
  if (!reporter) reporter = 1;  // a receive-only side still reports (RFC 3550 §6.4.2)
  std::vector<rtcp::Packet> compound;
  if (!sr_part.empty()) {
    // The first SR carries the report blocks; further senders' SRs follow without them.
    std::get<rtcp::SenderReport>(sr_part.front()).reports = blocks;
    compound = std::move(sr_part);
    // The SDES chunk must name the SSRC of the first sender report, which can differ from the one
    // picked above: with an idle sender 10 before an active sender 20, reporter changes from 10 to
    // 20. It is read from compound because sr_part has been moved from.
    reporter = std::get<rtcp::SenderReport>(compound.front()).ssrc;
  } else if (!blocks.empty() && interceptors.receiver_reports()) {
    compound.push_back(rtcp::ReceiverReport{reporter, blocks});
  } else {
    // With neither sender reports nor blocks nothing is sent, not even the CNAME.
    return;
  }
  compound.push_back(rtcp::Sdes{{rtcp::SdesChunk{reporter, cname}}});
  auto bytes = rtcp::build_compound(compound);
  // If the compound cannot be built, for instance because cname is over 255 bytes, this round is
  // skipped without an error.
  if (bytes) (void)t->send_rtcp(*bytes);
}

// Sends reports at a fixed pause, the first one after a full interval. The loop holds only a weak
// pointer while it waits, so it does not keep the connection alive; it ends at the first wake-up
// that finds the core gone or closed.
asio::awaitable<void> PeerCore::report_loop(std::weak_ptr<PeerCore> weak, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The strong reference lasts for one pass only. The timer's error code is not consulted: this
    // lock and the closed flag decide whether to go on.
    auto self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard lk(self->m);
      if (self->closed) co_return;
    }
    // send_reports locks m itself, so the guard around the closed check ends before this call.
    self->send_reports();
  }
}

}  // namespace detail

// ---- tracks -------------------------------------------------------------------------------------

TrackLocalStaticSample::TrackLocalStaticSample(RtpCodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)), bindings_(std::make_shared<Bindings>()) {}

std::shared_ptr<TrackLocalStaticSample> TrackLocalStaticSample::create(RtpCodecCapability codec, std::string id,
                                                                       std::string stream_id) {
  return std::shared_ptr<TrackLocalStaticSample>(new TrackLocalStaticSample(std::move(codec), std::move(id), std::move(stream_id)));
}

// rfind with position 0 is a starts-with test. Any other prefix gives Unspecified, which add_track
// refuses.
RtpCodecType TrackLocalStaticSample::kind() const {
  if (codec_.mime_type.rfind("audio/", 0) == 0) return RtpCodecType::Audio;
  if (codec_.mime_type.rfind("video/", 0) == 0) return RtpCodecType::Video;
  return RtpCodecType::Unspecified;
}

// Hands one frame to each live sender bound to the track. The senders are copied out under the
// bindings lock, then locked one at a time, and each send runs after that sender's lock is
// released.
asio::awaitable<Result<void>> TrackLocalStaticSample::write_sample(Sample s) {
  boost::container::small_vector<std::shared_ptr<detail::SenderCore>, 4> senders;
  {
    std::lock_guard lk(bindings_->m);
    // The track holds its senders weakly, so entries of destroyed ones are cleared out here.
    std::erase_if(bindings_->senders, [](const auto& w) { return w.expired(); });
    for (auto& w : bindings_->senders)
      if (auto sc = w.lock()) senders.push_back(std::move(sc));
  }
  // Converts the duration to RTP clock ticks, multiplying before dividing to keep the fraction: 20
  // ms at 48000 Hz is 20000000 * 48000 / 1000000000 = 960. Any remainder is cut off.
  const auto samples = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.duration).count() * codec_.clock_rate / 1000000000);
  // Dropped frames are taken to be as long as this one: two of them at 960 ticks skip 1920.
  const std::uint32_t left_out = samples * s.prev_dropped_packets;
  for (auto& sc : senders) {
    std::shared_ptr<detail::PeerCore> pc;
    Bytes wire;
    std::size_t len = 0;
    {
      std::lock_guard sl(sc->m);
      if (sc->stopped) continue;
      // Media time runs on whether or not this sender is sending yet: the frames left out, and a
      // held frame that a newer one replaces, are skipped over in the timestamps.
      sc->stream.skip(left_out);
      if (!sc->sending) {
        // No keys yet (or not negotiated to send): keep the newest frame for the moment they exist.
        const auto now = session::Clock::now();
        // Only one frame is kept. The one being replaced will not be sent, so its ticks are
        // skipped before its record is overwritten.
        if (sc->held) sc->stream.skip(sc->held->samples);
        sc->held = detail::SenderCore::Held{s.data, samples, now, now + s.duration};
        continue;
      }
      if (sc->held) {
        // Sending again after a renegotiation: the frame kept meanwhile is older than this one.
        sc->stream.skip(sc->held->samples);
        sc->held.reset();
      }
      // The sender refers to its connection weakly. If that is gone, the frame is passed over for
      // this sender and the loop goes on to the next.
      pc = sc->pc.lock();
      if (!pc) continue;
      // The packet is built while the sender's lock is held; wire, len and pc are declared outside
      // the block so that the send can follow without it.
      len = sc->build_locked(s.data, samples, wire);
    }
    // The transport is set when the connection is made and never replaced; the connection's lock
    // is not needed to reach it, and a send takes only the transport's own.
    (void)pc->transport->send_rtp_owned(std::move(wire), len);
  }
  // Success is returned even if no sender took the frame or a send failed.
  co_return Result<void>{};
}

// ---- senders, receivers, transceivers -------------------------------------------------------------

asio::awaitable<Result<std::vector<std::uint8_t>>> RtpSender::read_rtcp() {
  // Waits for a compound queued by on_rtcp. An empty result means the channel has closed, as stop
  // does.
  auto v = co_await glacis::util::receive(c_->rtcp);
  if (!v) co_return std::unexpected(std::string("the sender is stopped or its connection closed"));
  co_return std::move(*v);
}
asio::awaitable<Result<std::size_t>> RtpSender::read(std::span<std::uint8_t> buf) {
  auto v = co_await glacis::util::receive(c_->rtcp);
  if (!v) co_return std::unexpected(std::string("the sender is stopped or its connection closed"));
  // The packet has already left the queue at this point, so one that does not fit is not offered
  // again by the next read.
  if (v->size() > buf.size()) co_return std::unexpected(std::string("buffer too short for the RTCP packet"));
  std::copy(v->begin(), v->end(), buf.begin());
  co_return v->size();
}
std::shared_ptr<TrackLocalStaticSample> RtpSender::track() const { return c_->track; }
std::uint32_t RtpSender::ssrc() const { return c_->stream.ssrc(); }
// Setting the flag under the sender's lock makes write_sample pass over this sender from then on;
// closing the channel ends waiting readers with their error.
void RtpSender::stop() {
  std::lock_guard sl(c_->m);
  c_->stopped = true;
  c_->rtcp.close();
}

std::string TrackRemote::id() const {
  std::lock_guard l(c_->m);
  return c_->track_id;
}
std::string TrackRemote::stream_id() const {
  std::lock_guard l(c_->m);
  return c_->stream_id;
}
RtpCodecType TrackRemote::kind() const { return RtpCodecType::Audio; }
std::uint32_t TrackRemote::ssrc() const {
  std::lock_guard l(c_->m);
  // Zero stands for an SSRC that is not known.
  return c_->ssrc.value_or(0);
}
std::uint8_t TrackRemote::payload_type() const {
  std::lock_guard l(c_->m);
  return c_->codec.payload_type;
}
RtpCodecParameters TrackRemote::codec() const {
  std::lock_guard l(c_->m);
  return c_->codec;
}
asio::awaitable<Result<RtpPacket>> TrackRemote::read_rtp() {
  auto v = try_receive(c_->rtp);  // a reader behind the stream takes what waits without a wait
  if (!v) v = co_await glacis::util::receive(c_->rtp);
  if (!v) co_return std::unexpected(std::string("the track ended: its connection closed"));
  co_return std::move(*v);
}

// Starts nothing; it only tells whether the RTP channel is still open, which it no longer is after
// stop.
asio::awaitable<Result<void>> RtpReceiver::receive(RtpReceiveParameters params) {
  (void)params;
  if (!c_->rtp.is_open()) co_return std::unexpected(std::string("the receiver's connection is closed"));
  co_return Result<void>{};
}
asio::awaitable<Result<std::vector<std::uint8_t>>> RtpReceiver::read_rtcp() {
  auto v = co_await glacis::util::receive(c_->rtcp);
  if (!v) co_return std::unexpected(std::string("the receiver is stopped or its connection closed"));
  co_return std::move(*v);
}
// Each call makes a new handle on the same core. Handles share one RTP queue, so a packet read
// through one is not seen by another.
std::shared_ptr<TrackRemote> RtpReceiver::track() const { return std::make_shared<TrackRemote>(c_); }
void RtpReceiver::stop() {
  c_->rtp.close();
  c_->rtcp.close();
}

std::optional<std::string> RtpTransceiver::mid() const {
  std::lock_guard l(c_->m);
  return c_->mid;
}
RtpTransceiverDirection RtpTransceiver::direction() const {
  std::lock_guard l(c_->m);
  return c_->direction;
}
RtpTransceiverDirection RtpTransceiver::current_direction() const {
  std::lock_guard l(c_->m);
  return c_->current;
}
std::shared_ptr<RtpSender> RtpTransceiver::sender() const {
  std::lock_guard l(c_->m);
  return c_->sender;
}
std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const {
  std::lock_guard l(c_->m);
  return c_->receiver;
}

asio::awaitable<Result<std::shared_ptr<RtpSender>>> PeerConnection::add_track(std::shared_ptr<TrackLocalStaticSample> track) {
  if (!track) co_return std::unexpected(std::string("no track"));
  // The guard lasts until the coroutine returns. There is no co_await in the body, and adding one
  // would hold the mutex across a suspension.
  std::lock_guard lk(c_->m);
  if (c_->closed) co_return std::unexpected(std::string("the peer connection is closed"));
  if (track->kind() != RtpCodecType::Audio) co_return std::unexpected(std::string("only audio tracks are supported"));
  const auto& codecs = c_->media.audio_codecs();
  const bool known = std::any_of(codecs.begin(), codecs.end(), [&](const RtpCodecParameters& p) {
    // MIME names are compared without regard to case, and the clock rate must match as well.
    return lower(p.capability.mime_type) == lower(track->codec().mime_type) && p.capability.clock_rate == track->codec().clock_rate;
  });
  if (!known) co_return std::unexpected("the media engine has no codec " + track->codec().mime_type);
  // An offered section without a local track takes it; else a transceiver of its own.
  std::shared_ptr<RtpTransceiver> t;
  for (const auto& x : c_->transceivers) {
    if (!x->c_->sender_core) {
      t = x;
      break;
    }
  }
  if (!t) {
    t = new_transceiver(*c_, RtpTransceiverDirection::Sendrecv);
    c_->transceivers.push_back(t);
  }
  auto sc = std::make_shared<detail::SenderCore>(c_->ex, track, random_u32());
  // This link is weak, since the connection owns the transceiver and the transceiver owns the
  // sender; a strong one would close an ownership cycle.
  sc->pc = c_;
  auto sender = std::make_shared<RtpSender>(sc);
  {
    std::lock_guard tl(t->c_->m);
    // on_rtcp and send_reports read sender_core under the connection's lock alone, so it is
    // written with that lock held as well as the transceiver's.
    t->c_->sender_core = sc;
    t->c_->sender = sender;
    t->c_->direction = RtpTransceiverDirection::Sendrecv;
  }
  {
    std::lock_guard bl(track->bindings_->m);
    // Binding comes last: from here write_sample can find the sender, and by now it has its
    // connection and its transceiver.
    track->bindings_->senders.push_back(sc);
  }
  co_return sender;
}

asio::awaitable<std::vector<std::shared_ptr<RtpTransceiver>>> PeerConnection::get_transceivers() {
  std::lock_guard lk(c_->m);
  // The caller gets a copy of the list, but its entries are the shared transceivers themselves.
  co_return c_->transceivers;
}

}  // namespace rtc
