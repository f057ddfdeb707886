// One of our peer connections driven over stdin/stdout by the browser interop script: one JSON
// object per line in, one per line out. It sends a 440 Hz Opus tone and decodes what it receives.
//   {"op":"offer"}                      → {"sdp": our offer, candidates included}
//   {"op":"answer","sdp":…}             → {"sdp": our answer to that offer, candidates included}
//   {"op":"remote","sdp":…}             → {"ok":true} once the peer's answer is applied
//   {"op":"media","ms":N}               → after N ms of tone both ways: what arrived and decoded
//   {"op":"close"}                      → {"ok":true}, then the program ends
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <opus/opus.h>

#include "rtc/peer_connection.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Shared between the loop thread, where the handlers and read loops run, and the main thread,
// which builds the replies. Everything the handlers change is guarded by m. The packet and level
// counters are never reset, so each media reply reports totals since the start of the program.
struct State {
  std::mutex m;
  std::vector<std::string> candidates;
  std::promise<void> gathered;
  bool gathered_set = false;
  std::uint64_t packets = 0, decoded = 0, decode_errors = 0;
  double level_sum = 0;
  std::uint64_t level_n = 0;
  std::vector<std::string> states;
  OpusDecoder* dec = nullptr;
};

// An empty candidate marks the end of gathering and releases the wait in with_candidates. The flag
// is needed because setting a promise twice throws. No co_await happens while the lock is held.
asio::awaitable<void> on_candidate(State* s, std::optional<rtc::RtcIceCandidate> c) {
  std::lock_guard lk(s->m);
  if (c) {
    if (auto init = c->to_json()) s->candidates.push_back(init->candidate);
  } else if (!s->gathered_set) {
    s->gathered_set = true;
    s->gathered.set_value();
  }
  co_return;
}

asio::awaitable<void> read_track(State* s, std::shared_ptr<rtc::TrackRemote> t) {
  // 5760 samples per channel is 120 ms at 48 kHz, the longest Opus packet; the factor 2 matches
  // the stereo decoder made in main.
  std::vector<opus_int16> pcm(5760 * 2);
  for (;;) {
    auto p = co_await t->read_rtp();
    if (!p) break;
    // Taken after the read and released at the end of each pass, so the mutex is never held while
    // the coroutine is suspended.
    std::lock_guard lk(s->m);
    ++s->packets;
    const int n = opus_decode(s->dec, p->payload.data(), static_cast<opus_int32>(p->payload.size()), pcm.data(), 5760, 0);
    if (n <= 0) {
      ++s->decode_errors;
      // A packet that yields no samples counts as received and as an error, but leaves the level
      // untouched.
      continue;
    }
    ++s->decoded;
    for (int i = 0; i < n; ++i) s->level_sum += std::abs(pcm[i]);
    s->level_n += static_cast<std::uint64_t>(n);
  }
}

// RTCP is read only to be thrown away; the loop ends at the first failed read. The shared_ptr
// parameter keeps the receiver alive until then.
asio::awaitable<void> drain_receiver(std::shared_ptr<rtc::RtpReceiver> r) {
  for (;;) {
    auto p = co_await r->read_rtcp();
    if (!p) break;
  }
}
asio::awaitable<void> drain_sender(std::shared_ptr<rtc::RtpSender> s) {
  std::vector<std::uint8_t> buf(3000);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) break;
  }
}

asio::awaitable<void> on_track(State* s, std::shared_ptr<rtc::TrackRemote> t, std::shared_ptr<rtc::RtpReceiver> r) {
  auto ex = co_await asio::this_coro::executor;
  // Both loops are detached so that this handler returns at once instead of lasting as long as the
  // track.
  asio::co_spawn(ex, drain_receiver(r), asio::detached);
  asio::co_spawn(ex, read_track(s, t), asio::detached);
}

asio::awaitable<void> on_state(State* s, rtc::RtcPeerConnectionState st) {
  std::lock_guard lk(s->m);
  s->states.emplace_back(rtc::peer_connection_state_name(st));
  co_return;
}

struct Peer {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::TrackLocalStaticSample> track;
};

// Builds the connection, adds the track before any description is created, and installs the
// handlers before any command can start gathering, so no candidate or track event is missed.
asio::awaitable<json> make(Peer* p, State* s) {
  rtc::SettingEngine se;
  se.set_ice_timeouts(15s, 78s, 3s);
  rtc::MediaEngine me;
  (void)me.register_default_codecs();
  rtc::InterceptorRegistry ir;
  (void)ir.register_default_interceptors(me);
  auto api = rtc::ApiBuilder().with_setting_engine(se).with_media_engine(me).with_interceptor_registry(ir).build();
  rtc::RtcConfiguration cfg;
  auto pc = co_await api->new_peer_connection(cfg);
  if (!pc) co_return json{{"error", "PC: " + pc.error()}};
  p->pc = *pc;
  p->track = rtc::TrackLocalStaticSample::create(rtc::RtpCodecCapability{"audio/opus", 48000, 1, "minptime=10;useinbandfec=1", {}},
                                                "call-audio", "call-stream");
  auto sender = co_await p->pc->add_track(p->track);
  if (!sender) co_return json{{"error", "add_track: " + sender.error()}};
  asio::co_spawn(co_await asio::this_coro::executor, drain_sender(*sender), asio::detached);
  // The lambdas only forward to named coroutines that take s by value, so a suspended handler does
  // not depend on the lambda's captures.
  p->pc->on_ice_candidate([s](std::optional<rtc::RtcIceCandidate> c) { return on_candidate(s, std::move(c)); });
  p->pc->on_track([s](auto t, auto r, auto) { return on_track(s, std::move(t), std::move(r)); });
  p->pc->on_peer_connection_state_change([s](rtc::RtcPeerConnectionState st) { return on_state(s, st); });
  co_return json{{"ok", true}};
}

// The local description with every gathered candidate written into it (the page does not trickle).
std::string with_candidates(State* s, std::string sdp) {
  (void)s->gathered.get_future().wait_for(10s);
  // The wait can also end by timeout, with on_candidate still adding entries, so the list is read
  // under the lock.
  std::lock_guard lk(s->m);
  for (const auto& c : s->candidates) sdp += "a=" + c + "\r\n";
  sdp += "a=end-of-candidates\r\n";
  return sdp;
}

// The returned text holds no gathered candidates; main appends them once this has finished.
asio::awaitable<json> offer(Peer* p) {
  auto o = co_await p->pc->create_offer();
  if (!o) co_return json{{"error", "Offer: " + o.error()}};
  auto r = co_await p->pc->set_local_description(*o);
  if (!r) co_return json{{"error", "SLD: " + r.error()}};
  co_return json{{"sdp", o->sdp}};
}

// The remote offer has to be applied before create_answer, which responds to it. The first failing
// step ends the sequence and its name prefixes the error.
asio::awaitable<json> answer(Peer* p, std::string sdp) {
  auto d = rtc::RtcSessionDescription::offer(std::move(sdp));
  if (!d) co_return json{{"error", "Offer parse: " + d.error()}};
  auto r = co_await p->pc->set_remote_description(*d);
  if (!r) co_return json{{"error", "SRD: " + r.error()}};
  auto a = co_await p->pc->create_answer();
  if (!a) co_return json{{"error", "Answer: " + a.error()}};
  auto l = co_await p->pc->set_local_description(*a);
  if (!l) co_return json{{"error", "SLD: " + l.error()}};
  co_return json{{"sdp", a->sdp}};
}

// Completes the exchange begun by offer, so that command has to come first.
asio::awaitable<json> remote(Peer* p, std::string sdp) {
  auto d = rtc::RtcSessionDescription::answer(std::move(sdp));
  if (!d) co_return json{{"error", "Answer parse: " + d.error()}};
  auto r = co_await p->pc->set_remote_description(*d);
  if (!r) co_return json{{"error", "SRD: " + r.error()}};
  co_return json{{"ok", true}};
}

asio::awaitable<json> media(Peer* p, State* s, int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls for at most 500 × 20 ms = 10 s. If the connection is still not up, the run goes on, and
  // the reply shows the state reached.
  for (int i = 0; i < 500 && p->pc->connection_state() != rtc::RtcPeerConnectionState::Connected; ++i) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<opus_int16> pcm(960);
  std::vector<std::uint8_t> out(1500);
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms); ++f) {
    // The phase comes from the running sample number, so the tone has no jump between frames:
    // frame 1 starts at sample 960, which is 8.8 cycles in.
    for (int i = 0; i < 960; ++i) pcm[i] = static_cast<opus_int16>(8000 * std::sin(2 * M_PI * 440 * (f * 960 + i) / 48000.0));
    const int n = opus_encode(enc, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    if (n > 0) {
      rtc::Sample smp{std::vector<std::uint8_t>(out.begin(), out.begin() + n), 20ms};
      auto r = co_await p->track->write_sample(std::move(smp));
      (void)r;
    }
    // Deadlines are counted from start, not from the previous frame, so encoding time does not add
    // up as drift. Frame 4 waits until start + 100 ms; 3000 ms gives about 150 frames.
    timer.expires_at(start + (f + 1) * 20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  opus_encoder_destroy(enc);
  auto report = co_await p->pc->get_stats();
  json j;
  for (const auto& [id, rec] : report.reports)
    if (const auto* t = std::get_if<rtc::TransportStatsRecord>(&rec)) {
      j["srtp_auth_failures"] = t->srtp_auth_failures;
      j["srtp_replay_failures"] = t->srtp_replay_failures;
      j["dtls"] = t->dtls_state;
    }
  // Locked only after the last co_await, so the read loops can keep counting until the snapshot is
  // taken.
  std::lock_guard lk(s->m);
  j["state"] = std::string(rtc::peer_connection_state_name(p->pc->connection_state()));
  j["states"] = s->states;
  j["received"] = s->packets;
  j["decoded"] = s->decoded;
  j["decode_errors"] = s->decode_errors;
  // Mean absolute sample value, or 0 when nothing was decoded. A pure sine with a peak of 8000
  // would average about 5093.
  j["level"] = s->level_n ? s->level_sum / static_cast<double>(s->level_n) : 0.0;
  co_return j;
}

asio::awaitable<json> close(Peer* p) {
  // pc is null when make failed, and close still replies ok.
  if (p->pc) (void)co_await p->pc->close();
  co_return json{{"ok", true}};
}

}  // namespace

int main() {
  if (std::getenv("RTC_INTEROP_DEBUG")) spdlog::set_level(spdlog::level::debug);
  // The protocol owns the real standard output; log lines of every library go to stderr.
  FILE* proto = fdopen(dup(1), "w");
  // Must follow the dup above: the other way round, proto would also point to stderr.
  dup2(2, 1);
  auto say = [proto](const json& j) {
    std::fputs((j.dump() + "\n").c_str(), proto);
    // Without the flush a reply could sit in the buffer while the script waits for it.
    std::fflush(proto);
  };
  asio::io_context ioc;
  // Keeps ioc.run() from returning whenever no work is pending, such as before the first command.
  auto guard = asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  State s;
  int err = 0;
  // Created before the peer, so it exists before read_track can run.
  s.dec = opus_decoder_create(48000, 2, &err);
  Peer p;
  // Runs a coroutine on the loop thread and blocks until its result is there, so commands are
  // handled strictly one at a time. Calling it from the loop thread would deadlock.
  auto run = [&](asio::awaitable<json> aw) { return asio::co_spawn(ioc, std::move(aw), asio::use_future).get(); };
  std::string line;
  json made = run(make(&p, &s));
  // The script gets this line before it has sent any command.
  say(made);
  while (std::getline(std::cin, line)) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so op stays
    // empty and the reply is an unknown op error.
    json in = json::parse(line, nullptr, false);
    const std::string op = in.is_object() ? in.value("op", "") : "";
    json out;
    if (op == "offer") {
      out = run(offer(&p));
      // The blocking wait happens here on the main thread, leaving the loop free to run
      // on_candidate.
      if (out.contains("sdp")) out["sdp"] = with_candidates(&s, out["sdp"]);
    } else if (op == "answer") {
      out = run(answer(&p, in.value("sdp", "")));
      if (out.contains("sdp")) out["sdp"] = with_candidates(&s, out["sdp"]);
    } else if (op == "remote") {
      out = run(remote(&p, in.value("sdp", "")));
    } else if (op == "media") {
      out = run(media(&p, &s, in.value("ms", 3000)));
    } else if (op == "close") {
      out = run(close(&p));
      // Replies here because the break skips the shared say below.
      say(out);
      break;
    } else {
      out = json{{"error", "unknown op " + op}};
    }
    say(out);
  }
  // Reached after close and also at end of input. Our references go first, then the loop gets 300
  // ms to finish pending work before it is stopped.
  p = Peer{};
  guard.reset();
  std::this_thread::sleep_for(300ms);
  ioc.stop();
  loop.join();
  // Only after the join, since read_track uses the decoder on the loop thread.
  opus_decoder_destroy(s.dec);
  return 0;
}
