// WebRTC stack benchmarks on two of our peer connections in one process; prints one JSON object
// per mode on standard output (bench/rtc/bench.mjs sets the figures beside Chromium's and libsrtp's).
//   rtc_bench setup [rounds]    offer to the first decrypted RTP packet at the answerer, per round
//   rtc_bench packets [count]   CPU per packet of write_sample (RTP, protect, send) on the sending
//                               connection's thread and of receive, unprotect and read_rtp on the
//                               receiving one's, beside bare libsrtp in place with a UDP
//                               send/receive on a loopback socket pair, measured the same way
//   rtc_bench cpu               one Opus stream both ways (encode, send, receive, decode) at 20 ms
//                               frames, run and counted on commands from standard input; its CPU
//                               is read from outside
// The peers gather on the interface $RTC_BENCH_IFACE (default lo).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <opus/opus.h>
#include <srtp2/srtp.h>

#include "webrtc_util/webrtc_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using quillamar::webrtc_util::build_webrtc_api;

namespace {

// An executor with its own threads; each thread's CPU clock is kept so a side's cost can be read.
struct Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<clockid_t> clocks;
  explicit Loop(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] {
      clockid_t c;
      pthread_getcpuclockid(pthread_self(), &c);
      {
        std::lock_guard lk(m);
        clocks.push_back(c);
      }
      ioc.run();
    });
    while (true) {
      std::lock_guard lk(m);
      if (clocks.size() == static_cast<std::size_t>(n)) break;
    }
  }
  ~Loop() {
    guard.reset();
    for (int i = 0; i < 300 && !ioc.stopped(); ++i) std::this_thread::sleep_for(10ms);
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  double cpu_us() {
    double sum = 0;
    for (auto c : clocks) {
      timespec ts{};
      clock_gettime(c, &ts);
      sum += ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
    }
    return sum;
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(ioc, std::move(aw), asio::use_future).get();
  }
};

rtc::SettingEngine bench_settings(asio::any_io_executor ex) {
  const char* env = std::getenv("RTC_BENCH_IFACE");
  const std::string iface = env && *env ? env : "lo";
  rtc::SettingEngine se;
  se.set_executor(std::move(ex));
  se.set_network_types({glacis::NetworkType::Udp4});
  se.set_include_loopback_candidate(iface == "lo");
  se.set_interface_filter([iface](const std::string& name) { return name == iface; });
  se.set_multicast_dns_mode(glacis::MulticastDnsMode::Disabled);
  return se;
}

rtc::RtpCodecCapability opus_caps(int channels) {
  return rtc::RtpCodecCapability{"audio/opus", 48000, static_cast<std::uint16_t>(channels), "minptime=10;useinbandfec=1", {}};
}

struct Peer {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::TrackLocalStaticSample> track;
  Peer* other = nullptr;
  std::mutex m;
  bool remote_set = false;  // candidates for this side wait until its remote description is set
  std::vector<rtc::RtcIceCandidateInit> waiting;
  std::atomic<long> received{0};
  std::atomic<bool> first{false};
  Clock::time_point first_at;
  OpusDecoder* decoder = nullptr;  // set: every packet is decoded
  std::atomic<long> decoded{0};
  std::atomic<long> payload_bytes{0};  // Opus payload received
  ~Peer() {
    if (decoder) opus_decoder_destroy(decoder);
  }
};

asio::awaitable<void> deliver(Peer* to, rtc::RtcIceCandidateInit c) {
  {
    std::lock_guard lk(to->m);
    if (!to->remote_set) {
      to->waiting.push_back(std::move(c));
      co_return;
    }
  }
  (void)co_await to->pc->add_ice_candidate(c);
}

asio::awaitable<void> on_candidate(Peer* p, std::optional<rtc::RtcIceCandidate> c) {
  if (!c) co_return;
  auto init = c->to_json();
  if (init) co_await deliver(p->other, *init);
}

asio::awaitable<void> remote_is_set(Peer* p) {
  std::vector<rtc::RtcIceCandidateInit> w;
  {
    std::lock_guard lk(p->m);
    p->remote_set = true;
    w.swap(p->waiting);
  }
  for (auto& c : w) (void)co_await p->pc->add_ice_candidate(c);
}

asio::awaitable<void> read_track(Peer* p, std::shared_ptr<rtc::TrackRemote> t) {
  std::vector<opus_int16> pcm(5760 * 2);
  for (;;) {
    auto pkt = co_await t->read_rtp();
    if (!pkt) break;
    if (!p->first.exchange(true)) p->first_at = Clock::now();
    ++p->received;
    p->payload_bytes += static_cast<long>(pkt->payload.size());
    if (p->decoder) {
      const int n = opus_decode(p->decoder, pkt->payload.data(), static_cast<opus_int32>(pkt->payload.size()), pcm.data(), 5760, 0);
      if (n > 0) ++p->decoded;
    }
  }
}

asio::awaitable<void> on_track(Peer* p, std::shared_ptr<rtc::TrackRemote> t, std::shared_ptr<rtc::RtpReceiver> r) {
  quillamar::webrtc_util::spawn_receiver_rtcp_drain(std::move(r));
  asio::co_spawn(co_await asio::this_coro::executor, read_track(p, std::move(t)), [](std::exception_ptr) {});
}

asio::awaitable<std::string> set_up(std::shared_ptr<rtc::Api> api, Peer* p, int channels) {
  rtc::RtcConfiguration cfg;
  auto pc = co_await api->new_peer_connection(cfg);
  if (!pc) co_return "PC: " + pc.error();
  p->pc = *pc;
  p->track = rtc::TrackLocalStaticSample::create(opus_caps(channels), "audio", "stream");
  auto sender = co_await p->pc->add_track(p->track);
  if (!sender) co_return "add_track: " + sender.error();
  quillamar::webrtc_util::spawn_sender_rtcp_drain(*sender);
  p->pc->on_ice_candidate([p](std::optional<rtc::RtcIceCandidate> c) { return on_candidate(p, std::move(c)); });
  p->pc->on_track([p](auto t, auto r, auto) { return on_track(p, std::move(t), std::move(r)); });
  co_return std::string();
}

// Trickled offer/answer as the call code runs it.
asio::awaitable<std::string> negotiate(Peer* a, Peer* b) {
  auto offer = co_await a->pc->create_offer();
  if (!offer) co_return "Offer: " + offer.error();
  auto r = co_await a->pc->set_local_description(*offer);
  if (!r) co_return "SLD: " + r.error();
  r = co_await b->pc->set_remote_description(*offer);
  if (!r) co_return "SRD: " + r.error();
  co_await remote_is_set(b);
  auto answer = co_await b->pc->create_answer();
  if (!answer) co_return "Answer: " + answer.error();
  r = co_await b->pc->set_local_description(*answer);
  if (!r) co_return "SLD: " + r.error();
  r = co_await a->pc->set_remote_description(*answer);
  if (!r) co_return "SRD: " + r.error();
  co_await remote_is_set(a);
  co_return std::string();
}

asio::awaitable<void> close_one(Peer* p) { (void)co_await p->pc->close(); }

asio::awaitable<void> close_both(Peer* a, Peer* b) {
  if (a->pc) (void)co_await a->pc->close();
  if (b->pc) (void)co_await b->pc->close();
}

// 20 ms Opus frames of a tone.
std::vector<Bytes> opus_frames(int channels, double hz, int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_VOIP, &err);
  std::vector<Bytes> out;
  std::vector<opus_int16> pcm(960 * channels);
  for (int f = 0; f < count; ++f) {
    for (int i = 0; i < 960; ++i)
      for (int c = 0; c < channels; ++c)
        pcm[i * channels + c] = static_cast<opus_int16>(8000 * std::sin(2 * std::numbers::pi * hz * (f * 960 + i) / 48000.0));
    Bytes pkt(1500);
    const int n = opus_encode(enc, pcm.data(), 960, pkt.data(), static_cast<opus_int32>(pkt.size()));
    pkt.resize(static_cast<std::size_t>(std::max(n, 0)));
    out.push_back(std::move(pkt));
  }
  opus_encoder_destroy(enc);
  return out;
}

// A live source: one frame every 20 ms until `stop`; with `encoder` each frame is encoded first.
asio::awaitable<void> paced_source(std::shared_ptr<rtc::TrackLocalStaticSample> track, std::vector<Bytes> frames,
                                   OpusEncoder* encoder, int channels, std::atomic<bool>* stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  std::vector<opus_int16> pcm(960 * channels);
  long f = 0;
  while (!*stop) {
    rtc::Sample s;
    if (encoder) {
      for (int i = 0; i < 960; ++i)
        for (int c = 0; c < channels; ++c)
          pcm[i * channels + c] = static_cast<opus_int16>(8000 * std::sin(2 * std::numbers::pi * 440 * (f * 960 + i) / 48000.0));
      s.data.resize(1500);
      const int n = opus_encode(encoder, pcm.data(), 960, s.data.data(), 1500);
      s.data.resize(static_cast<std::size_t>(std::max(n, 0)));
    } else {
      s.data = frames[static_cast<std::size_t>(f) % frames.size()];
    }
    ++f;
    (void)co_await track->write_sample(std::move(s));
    next += 20ms;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(200us);
  }
  return pred();
}

int bench_setup(int rounds) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    Loop loop(3);
    auto api = build_webrtc_api(bench_settings(loop.ioc.get_executor()));
    Peer a, b;
    a.other = &b;
    b.other = &a;
    for (auto* p : {&a, &b}) {
      auto e = loop.run(set_up(api, p, 1));
      if (!e.empty()) {
        std::fprintf(stderr, "set-up: %s\n", e.c_str());
        return 1;
      }
    }
    std::atomic<bool> stop{false};
    auto frames = opus_frames(1, 440, 50);
    auto src = asio::co_spawn(loop.ioc, paced_source(a.track, frames, nullptr, 1, &stop), asio::use_future);
    const auto t0 = Clock::now();
    auto e = loop.run(negotiate(&a, &b));
    if (!e.empty()) {
      std::fprintf(stderr, "negotiate: %s\n", e.c_str());
      return 1;
    }
    const bool got = wait_for([&] { return b.first.load(); }, 20s);
    stop = true;
    src.get();
    if (!got) {
      std::fprintf(stderr, "round %d: no RTP arrived\n", r);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(b.first_at - t0).count());
    loop.run(close_both(&a, &b));
  }
  std::printf("{\"mode\":\"setup\",\"median_ms\":%.2f,\"rounds_ms\":[", median(ms));
  for (std::size_t i = 0; i < ms.size(); ++i) std::printf("%s%.2f", i ? "," : "", ms[i]);
  std::printf("]}\n");
  return 0;
}

// ---- per-packet cost ----------------------------------------------------------------------------

asio::awaitable<void> burst(std::shared_ptr<rtc::TrackLocalStaticSample> track, Bytes payload, int n) {
  for (int i = 0; i < n; ++i) {
    rtc::Sample s{payload, 20ms};
    (void)co_await track->write_sample(std::move(s));
  }
}

struct PacketFigures {
  double send_us = 0, recv_us = 0;
  long lost = 0;
};

// Bursts small enough for the socket buffers and the track's queue: the receiver has read every
// packet of a burst before the next is written, so nothing is dropped and nothing waits.
PacketFigures ours_per_packet(int count, std::size_t payload_size) {
  Loop tx(1), rx(1);
  auto api_a = build_webrtc_api(bench_settings(tx.ioc.get_executor()));
  auto api_b = build_webrtc_api(bench_settings(rx.ioc.get_executor()));
  Peer a, b;
  a.other = &b;
  b.other = &a;
  PacketFigures f;
  if (!tx.run(set_up(api_a, &a, 1)).empty() || !rx.run(set_up(api_b, &b, 1)).empty()) return f;
  if (!tx.run(negotiate(&a, &b)).empty()) return f;
  wait_for([&] {
    return a.pc->connection_state() == rtc::RtcPeerConnectionState::Connected &&
           b.pc->connection_state() == rtc::RtcPeerConnectionState::Connected;
  }, 10s);
  Bytes payload(payload_size, 0x5a);
  // Warm-up: the track appears at the receiver with its first packet.
  tx.run(burst(a.track, payload, 50));
  wait_for([&] { return b.received.load() >= 50; }, 5s);
  std::this_thread::sleep_for(50ms);
  const long base = b.received;
  const double tx0 = tx.cpu_us(), rx0 = rx.cpu_us();
  constexpr int kBurst = 64;
  count = (count + kBurst - 1) / kBurst * kBurst;
  for (int sent = 0; sent < count; sent += kBurst) {
    tx.run(burst(a.track, payload, kBurst));
    wait_for([&] { return b.received.load() - base >= sent + kBurst; }, 2s);
  }
  const double tx1 = tx.cpu_us(), rx1 = rx.cpu_us();
  f.send_us = (tx1 - tx0) / count;
  f.recv_us = (rx1 - rx0) / count;
  f.lost = count - (b.received - base);
  tx.run(close_one(&a));
  rx.run(close_one(&b));
  return f;
}

// The floor the stack sits on: libsrtp in place (AEAD_AES_128_GCM, the profile two of our peers
// agree on) and one UDP datagram each way on a connected loopback pair, on two threads.
PacketFigures bare_per_packet(int count, std::size_t payload_size) {
  srtp_init();
  unsigned char key[28];
  for (int i = 0; i < 28; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  srtp_policy_t pol;
  std::memset(&pol, 0, sizeof pol);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
  pol.key = key;
  pol.window_size = 1024;
  pol.allow_repeat_tx = 0;
  srtp_t txs = nullptr, rxs = nullptr;
  pol.ssrc.type = ssrc_any_outbound;
  srtp_create(&txs, &pol);
  pol.ssrc.type = ssrc_any_inbound;
  srtp_create(&rxs, &pol);

  int s = socket(AF_INET, SOCK_DGRAM, 0), r = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(r, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(r, reinterpret_cast<sockaddr*>(&addr), &len);
  connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  timeval tv{0, 200000};  // the receiver looks at `done` between datagrams
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  PacketFigures f;
  std::atomic<long> got{0};
  std::atomic<bool> done{false};
  double rx_cpu = 0;
  std::thread receiver([&] {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    unsigned char buf[2048];
    while (got.load() < count && !done) {
      const ssize_t n = recv(r, buf, sizeof buf, 0);
      if (n <= 0) continue;
      int l = static_cast<int>(n);
      if (srtp_unprotect(rxs, buf, &l) == srtp_err_status_ok) ++got;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    rx_cpu = (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
  });
  timespec a{}, b{};
  double tx_cpu = 0;
  unsigned char pkt[2048];
  constexpr int kBurst = 64;
  for (int sent = 0; sent < count; sent += kBurst) {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (int i = sent; i < sent + kBurst && i < count; ++i) {
      // The RTP header a sender writes (RFC 3550 §5.1), then the payload.
      pkt[0] = 0x80;
      pkt[1] = 111;
      pkt[2] = static_cast<unsigned char>(i >> 8);
      pkt[3] = static_cast<unsigned char>(i);
      const std::uint32_t ts = htonl(static_cast<std::uint32_t>(i) * 960), ssrc = htonl(0x1234abcd);
      std::memcpy(pkt + 4, &ts, 4);
      std::memcpy(pkt + 8, &ssrc, 4);
      std::memset(pkt + 12, 0x5a, payload_size);
      int l = static_cast<int>(12 + payload_size);
      srtp_protect(txs, pkt, &l);
      send(s, pkt, static_cast<std::size_t>(l), 0);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    tx_cpu += (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
    wait_for([&] { return got.load() >= std::min(sent + kBurst, count); }, 2s);
  }
  done = true;
  receiver.join();
  close(s);
  close(r);
  srtp_dealloc(txs);
  srtp_dealloc(rxs);
  f.send_us = tx_cpu / count;
  f.recv_us = rx_cpu / count;
  f.lost = count - got;
  return f;
}

int bench_packets(int count) {
  count = (count + 63) / 64 * 64;  // whole bursts
  constexpr std::size_t kPayload = 120;  // a 20 ms Opus frame of speech at about 48 kbit/s
  std::vector<double> os, orc, bs, brc;
  long lost = 0;
  for (int round = 0; round < 3; ++round) {
    auto o = ours_per_packet(count, kPayload);
    auto b = bare_per_packet(count, kPayload);
    os.push_back(o.send_us);
    orc.push_back(o.recv_us);
    bs.push_back(b.send_us);
    brc.push_back(b.recv_us);
    lost += o.lost;
  }
  std::printf("{\"mode\":\"packets\",\"payload\":%zu,\"count\":%d,\"rounds\":3,\"ours_send_us\":%.3f,\"ours_recv_us\":%.3f,"
              "\"bare_send_us\":%.3f,\"bare_recv_us\":%.3f,\"ours_lost\":%ld}\n",
              kPayload, count, median(os), median(orc), median(bs), median(brc), lost);
  return 0;
}

// ---- CPU of one Opus stream both ways ------------------------------------------------------------
// The encoders are set as a browser's WebRTC sets its Opus encoder for a mono voice stream:
// 32 kbit/s, complexity 9, in-band FEC on, no DTX; the source is a 440 Hz tone at a quarter of full
// scale, the same tone bench/rtc/two_peers.html feeds Chromium. The process's CPU is read from
// outside (bench/rtc/bench.mjs reads /proc for this process and for Chromium's alike), so this mode
// only runs the call and counts, driven by lines on standard input:
//   "start"  begin both streams;  "mark"  print the counters;  "quit"  end the call and exit.
constexpr int kCallBitrate = 32000;
constexpr int kCallComplexity = 9;

OpusEncoder* call_encoder(int channels) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, channels, OPUS_APPLICATION_VOIP, &err);
  if (!e) return nullptr;
  opus_encoder_ctl(e, OPUS_SET_BITRATE(kCallBitrate));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(kCallComplexity));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(e, OPUS_SET_DTX(0));
  return e;
}

int bench_cpu() {
  constexpr int kChannels = 1;
  Loop loop(3);
  auto api = build_webrtc_api(bench_settings(loop.ioc.get_executor()));
  Peer a, b;
  a.other = &b;
  b.other = &a;
  int err = 0;
  for (auto* p : {&a, &b}) {
    p->decoder = opus_decoder_create(48000, kChannels, &err);
    auto e = loop.run(set_up(api, p, kChannels));
    if (!e.empty()) {
      std::fprintf(stderr, "set-up: %s\n", e.c_str());
      return 1;
    }
  }
  auto e = loop.run(negotiate(&a, &b));
  // A bound, not a figure: on a machine loaded by other programs the checks can take seconds.
  if (!e.empty() || !wait_for([&] { return a.pc->connection_state() == rtc::RtcPeerConnectionState::Connected &&
                                            b.pc->connection_state() == rtc::RtcPeerConnectionState::Connected; }, 30s)) {
    std::fprintf(stderr, "not connected: %s (states %d, %d)\n", e.c_str(), static_cast<int>(a.pc->connection_state()),
                 static_cast<int>(b.pc->connection_state()));
    return 1;
  }
  std::printf("{\"mode\":\"cpu\",\"state\":\"connected\",\"bitrate\":%d,\"complexity\":%d}\n", kCallBitrate, kCallComplexity);
  std::fflush(stdout);
  OpusEncoder* ea = call_encoder(kChannels);
  OpusEncoder* eb = call_encoder(kChannels);
  std::atomic<bool> stop{false};
  std::future<void> fa, fb;
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    const std::string cmd(line, strcspn(line, "\r\n"));
    if (cmd == "start" && !fa.valid()) {
      fa = asio::co_spawn(loop.ioc, paced_source(a.track, {}, ea, kChannels, &stop), asio::use_future);
      fb = asio::co_spawn(loop.ioc, paced_source(b.track, {}, eb, kChannels, &stop), asio::use_future);
    } else if (cmd == "mark") {
      std::printf("{\"mode\":\"cpu\",\"received\":%ld,\"decoded\":%ld,\"payload_bytes\":%ld}\n", a.received + b.received,
                  a.decoded + b.decoded, a.payload_bytes + b.payload_bytes);
      std::fflush(stdout);
    } else if (cmd == "quit") {
      break;
    }
  }
  stop = true;
  if (fa.valid()) fa.get();
  if (fb.valid()) fb.get();
  loop.run(close_both(&a, &b));
  opus_encoder_destroy(ea);
  opus_encoder_destroy(eb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "setup") return bench_setup(n > 0 ? n : 10);
  if (mode == "packets") return bench_packets(n > 0 ? n : 20000);
  if (mode == "cpu") return bench_cpu();
  std::fprintf(stderr, "usage: rtc_bench setup|packets [n] | cpu\n");
  return 2;
}
