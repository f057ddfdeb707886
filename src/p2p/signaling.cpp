#include "p2p/signaling.hpp"

#include <optional>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_state/runtime_config.hpp"
#include "base/events.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/shared_slot.hpp"
#include "base/spawn.hpp"
#include "p2p/call_port.hpp"
#include "p2p/file_transfer.hpp"
#include "p2p/messages.hpp"
#include "session_state/auth_session.hpp"

namespace quillamar::p2p {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

auto log() { return logger(kLogTarget); }

SharedSlot<std::shared_ptr<OutboxSender>>& outbox_slot() {
  static SharedSlot<std::shared_ptr<OutboxSender>> s;
  return s;
}

std::atomic<int> g_loops_alive{0};
struct LoopAlive {
  LoopAlive() { g_loops_alive.fetch_add(1); }
  ~LoopAlive() { g_loops_alive.fetch_sub(1); }
};

// runtime_config_set drops the outbox when the service changes.
const bool kDropperInstalled = (install_signaling_outbox_dropper(&drop_signaling_outbox), true);

void emit(const std::shared_ptr<Shell>& app, std::string_view event, const Json& payload) {
  if (app) app->emit(event, payload);
}

// Type texts come from the network: shown shortened and without control characters.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return out;
}

asio::awaitable<void> handle_text_frame(std::shared_ptr<Shell> app, ws::Item item) {
  auto read = read_signaling_message(item.data, item.size);
  if (auto* why = std::get_if<DropReason>(&read)) {
    log()->debug("[signaling] gautas kadras atmestas ({} B): {}", item.size, drop_reason_text(*why));
    co_return;
  }
  IncomingMessage in = std::move(std::get<IncomingMessage>(read));
  Route route = route_signaling_message(in);
  if (auto* e = std::get_if<EmitRoute>(&route)) {
    emit(app, e->event, e->payload);
  } else if (auto* a = std::get_if<AnswerRoute>(&route)) {
    bool taken = false;
    if (!a->sdp.empty()) {
      auto port = call_signaling_port();
      auto r = co_await port->apply_call_answer(app, in.sender, a->sdp);
      taken = r.has_value();
    }
    if (!taken) emit(app, events::kDmWebrtcAnswer, {{"fromId", in.sender}, {"answer", a->answer}});
  } else if (auto* c = std::get_if<CandidateRoute>(&route)) {
    auto port = call_signaling_port();
    auto r = co_await port->add_remote_call_candidate(in.sender, c->init);
    if (!r) emit(app, events::kDmWebrtcIceCandidate, {{"fromId", in.sender}, {"candidate", c->candidate}});
  } else if (auto* f = std::get_if<FileAcceptRoute>(&route)) {
    apply_file_accept(in.sender, f->offer_id, f->answer);
  } else if (std::get<IgnoreRoute>(route).unknown) {
    log()->debug("[signaling] nežinomo tipo \"{}\" žinutė atmesta", printable(in.type));
  }
}

// The reading half feeds one item at a time to the session and waits until the session has
// handled it, so neither the socket nor the outbox is read while a message is being handled.
struct ReadState {
  explicit ReadState(asio::any_io_executor ex) : ack(ex, 1), done(ex, 1) {}
  std::optional<ws::Item> pending;  // touched only on the connection's strand
  asio::experimental::concurrent_channel<void(error_code)> ack;
  asio::experimental::concurrent_channel<void(error_code)> done;
};

asio::awaitable<void> read_items(ws::Reader reader, std::shared_ptr<ReadState> st, std::shared_ptr<Wake> wake) {
  for (;;) {
    ws::Item item = co_await reader.next();
    bool last = item.kind == ws::Item::Kind::Close || item.kind == ws::Item::Kind::End;
    st->pending = std::move(item);
    wake->notify();
    if (last) co_return;
    auto [ec] = co_await st->ack.async_receive(use_tuple);
    if (ec) co_return;
  }
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

}  // namespace

std::atomic<uint64_t>& signaling_generation() {
  static std::atomic<uint64_t> g{0};
  return g;
}

int signaling_loops_alive() { return g_loops_alive.load(); }

SendOutcome send_to_outbox(Json value) {
  return outbox_slot().read([&](const std::shared_ptr<OutboxSender>& s) {
    if (!s) return SendOutcome::NoOutbox;
    return s->push(std::move(value));
  });
}

bool send_signaling_json(Json value) { return send_to_outbox(std::move(value)) == SendOutcome::Queued; }

asio::awaitable<void> drop_signaling_outbox() {
  signaling_generation().fetch_add(1);
  std::shared_ptr<OutboxSender> old;
  outbox_slot().update([&](std::shared_ptr<OutboxSender>& s) { old = std::move(s); });
  old.reset();  // outside the lock: closing wakes the session
  co_return;
}

std::string registration_frame(std::string_view user_id) {
  return "{\"type\":\"signaling-register\",\"userId\":" +
         Json(std::string(user_id)).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

asio::awaitable<void> run_signaling_session(std::shared_ptr<Shell> app, ws::Writer writer, ws::Reader reader,
                                            std::shared_ptr<OutboxReceiver> outbox, std::shared_ptr<Wake> wake) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ReadState>(ex);
  asio::co_spawn(ex, read_items(reader, st, wake), [st](std::exception_ptr e) {
    log_task_end(kLogTarget, e);
    st->done.try_send(error_code{});
  });

  for (;;) {
    bool in_ready = st->pending.has_value();
    bool out_ready = outbox->ready();
    if (!in_ready && !out_ready) {
      co_await wake->wait();
      continue;
    }
    // Neither source has priority: when both are ready, a coin decides.
    bool take_in = in_ready && (!out_ready || coin());
    if (take_in) {
      ws::Item item = std::move(*st->pending);
      st->pending.reset();
      if (item.kind == ws::Item::Kind::Close || item.kind == ws::Item::Kind::End) break;
      if (item.kind == ws::Item::Kind::Text) {
        co_await handle_text_frame(app, std::move(item));
      } else {
        log()->debug("[signaling] dvejetainis kadras ({} B) praleistas", item.size);
      }
      st->ack.try_send(error_code{});
      continue;
    }
    std::optional<Json> value = outbox->try_pop();
    if (!value) {
      if (outbox->finished()) break;
      continue;
    }
    std::string text;
    try {
      text = value->dump();
    } catch (const Json::exception&) {
      continue;  // not writable as JSON text (invalid UTF-8): dropped
    }
    auto sent = co_await writer.send_text(std::move(text));
    (void)sent;  // a failed write loses the value; the read side sees the end of the socket
  }

  // Empty the slot only while it still holds this session's own sender.
  std::shared_ptr<OutboxSender> mine;
  const OutboxChannel* own = outbox->channel();
  outbox_slot().update([&](std::shared_ptr<OutboxSender>& s) {
    if (s && s->channel() == own) mine = std::move(s);
  });
  mine.reset();
  outbox.reset();  // queued values are discarded with the receiver
  writer.close_transport();
  st->ack.close();
  auto [ec] = co_await st->done.async_receive(use_tuple);
  (void)ec;
}

asio::awaitable<Result<AttemptEnd>> run_signaling_attempt(std::shared_ptr<Shell> app, std::string user_id,
                                                          std::string url, uint64_t generation) {
  ws::ConnectOptions opts;
  opts.keep_message_max = kMaxIncomingFrameBytes;
  // The upgrade carries the session's token, so the service can refuse a socket that would register
  // as somebody else's user id (a plain handshake would let anyone receive another user's calls).
  if (auto session = auth_session_snapshot(); session && !session->token.empty()) opts.bearer_token = session->token;
  auto connected = co_await ws::connect(runtime_executor(), url, opts);
  if (!connected) co_return fail("WS: " + connected.error());
  std::shared_ptr<ws::Connection> conn = std::move(*connected);
  ws::Halves halves = ws::split(conn);

  auto wake = std::make_shared<Wake>(conn->executor());
  Outbox ob = make_outbox(wake, kOutboxCapacity);
  std::shared_ptr<OutboxSender> previous;
  bool installed = false;
  // The generation is checked under the slot's write lock: a disconnect bumps it before it takes
  // that lock, so either this attempt sees the change and installs nothing, or the disconnect
  // empties the slot after it. A loop that went stale while connecting never starts a session.
  outbox_slot().update([&](std::shared_ptr<OutboxSender>& s) {
    if (signaling_generation().load() != generation) return;
    previous = std::move(s);
    s = ob.sender;
    installed = true;
  });
  previous.reset();  // a live older session sees its outbox close and ends
  ob.sender.reset();
  if (!installed) {
    halves.writer.close_transport();
    co_return AttemptEnd::Superseded;
  }

  auto receiver = std::make_shared<OutboxReceiver>(std::move(ob.receiver));
  auto registered = co_await halves.writer.send_text(registration_frame(user_id));
  if (!registered) {
    halves.writer.close_transport();
    co_return fail("WS: " + registered.error());
  }

  std::string task_error;
  try {
    auto session = asio::co_spawn(conn->executor(),
                                  run_signaling_session(app, halves.writer, halves.reader, std::move(receiver), wake),
                                  asio::use_awaitable);
    co_await std::move(session);
  } catch (const std::exception& e) {
    task_error = e.what();
  } catch (...) {
    task_error = "unknown failure";
  }
  if (!task_error.empty()) co_return fail("signaling task: " + task_error);
  co_return AttemptEnd::SessionEnded;
}

asio::awaitable<void> run_signaling_loop(std::shared_ptr<Shell> app, std::string user_id, std::string url,
                                         uint64_t generation) {
  LoopAlive alive;
  bool error_reported = false;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (signaling_generation().load() != generation) {
      log()->info("[signaling] ciklas sustabdytas (nauja sesija arba atsijungimas)");
      co_return;
    }
    auto r = co_await run_signaling_attempt(app, user_id, url, generation);
    if (r && *r == AttemptEnd::Superseded) co_return;
    if (r) {
      log()->info("[signaling] WebSocket sesija baigėsi – bandys vėl po 2s");
    } else {
      log()->warn("[signaling] {}", r.error());
      if (!error_reported) {
        emit(app, events::kSignalingConnectError, {{"error", r.error()}});
        error_reported = true;
      }
    }
    if (signaling_generation().load() != generation) co_return;
    asio::steady_timer t(ex, kReconnectDelay);
    auto [ec] = co_await t.async_wait(use_tuple);
    (void)ec;
  }
}

// ---- commands ---------------------------------------------------------------------------------

namespace {
CommandResult answer_send(SendOutcome o) {
  switch (o) {
    case SendOutcome::NoOutbox: return fail("Not connected");
    case SendOutcome::Closed: return fail("Signaling channel closed");
    case SendOutcome::Queued:
    case SendOutcome::Full:  // dropped, counted and logged by the outbox; the page is not told
      break;
  }
  return OrderedJson(nullptr);
}
}  // namespace

asio::awaitable<CommandResult> cmd_signaling_connect(Invocation inv) {
  auto user_id = args::text(inv, "userId");
  if (!user_id) co_return fail(user_id.error());
  auto url = args::text(inv, "signalingUrl");
  if (!url) co_return fail(url.error());
  uint64_t generation = signaling_generation().fetch_add(1) + 1;
  spawn(runtime_executor(), run_signaling_loop(inv.app, std::move(*user_id), std::move(*url), generation), kLogTarget);
  co_return OrderedJson(nullptr);
}

asio::awaitable<CommandResult> cmd_signaling_disconnect(Invocation inv) {
  co_await drop_signaling_outbox();
  co_return OrderedJson(nullptr);
}

asio::awaitable<CommandResult> cmd_call_signaling_send_json(Invocation inv) {
  auto msg = args::value(inv, "msg");
  if (!msg) co_return fail(msg.error());
  co_return answer_send(send_to_outbox(std::move(*msg)));
}

asio::awaitable<CommandResult> cmd_call_send_signaling(Invocation inv) {
  auto target = args::text(inv, "targetId");
  if (!target) co_return fail(target.error());
  auto msg = args::value(inv, "msg");
  if (!msg) co_return fail(msg.error());
  Json out = msg->is_object() ? std::move(*msg) : Json::object();
  out["targetId"] = std::move(*target);
  co_return answer_send(send_to_outbox(std::move(out)));
}

}  // namespace quillamar::p2p
