#include "shell/bridge.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>

#include <algorithm>
#include <stdexcept>

#include <openssl/rand.h>

#include "lib/command_table.hpp"
#include "base/codec.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "shell/answer_stash.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_text.hpp"
#include "shell/net_plugins.hpp"
#include "shell/permissions.hpp"
#include "shell/qt_shell.hpp"

namespace quillamar::shell {
namespace {

auto log() { return logger("quillamar_shell::bridge"); }

bool is_async_command(std::string_view name) {
  auto table = command_table();
  return std::any_of(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == name && e.async; });
}

}  // namespace

// ---- command thread -----------------------------------------------------------------------------

CommandThread::CommandThread() : thread_([this](std::stop_token stop) { loop(stop); }) {}

CommandThread::~CommandThread() {
  stop();
  thread_.join();
}

void CommandThread::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (thread_.get_stop_token().stop_requested()) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void CommandThread::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    thread_.request_stop();  // wakes the wait below
    dropped.swap(jobs_);
  }
  // `dropped` goes outside the lock: a job's captures may post again or take other locks.
}

void CommandThread::loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "qm-commands");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [&] { return !jobs_.empty(); });
      if (stop.stop_requested()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

// ---- bridge -------------------------------------------------------------------------------------

Bridge::Bridge(std::shared_ptr<QtShell> shell, QWebEnginePage* page, std::string token, PluginHandler plugins,
               QObject* parent)
    : QObject(parent), shell_(std::move(shell)), page_(page), token_(std::move(token)), plugins_(std::move(plugins)) {}

std::string make_bridge_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the bridge token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Bridge::~Bridge() { commands_.stop(); }

void Bridge::stop() {
  commands_.stop();
  if (net_) net_->close_all();
}

bool Bridge::page_is_embedded() const {
  const QUrl url = page_->url();
  return url.scheme() == kAssetScheme && url.host() == kAssetHost;
}

std::string Bridge::current_generation() const {
  std::lock_guard lk(gen_mu_);
  return gen_;
}

void Bridge::deliver_later(std::string gen, std::string text) {
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, gen = std::move(gen), text = std::move(text)] {
        if (!self) return;
        // Whatever reaches the channel goes to the document shown now, whichever load it is.
        if (gen != self->current_generation()) {
          log()->debug("[bridge] dropped a message for a page load that is gone: {:.120}", text);
          return;
        }
        Q_EMIT self->deliver(QString::fromStdString(text));
      },
      Qt::QueuedConnection);
}

void Bridge::send_event(std::string_view event, const Json& payload) {
  std::string gen = current_generation();
  Json msg = {{"k", "event"}, {"gen", gen}, {"event", event}, {"payload", payload}};
  deliver_later(std::move(gen), msg.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Bridge::send_channel(const std::string& gen, uint64_t channel, const Json& message) {
  Json msg = {{"k", "channel"}, {"gen", gen}, {"ch", channel}, {"v", message}};
  deliver_later(gen, msg.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Bridge::send_answer(const std::string& gen, uint64_t id, const CommandResult& result) {
  OrderedJson msg = {{"k", "answer"}, {"gen", gen}, {"id", id}, {"ok", result.has_value()}};
  std::string out;
  if (result && result->is_binary() && !json_text_of(*result)) {
    // Bytes: Base64 in the message, or a long one fetched by name as it stands.
    const auto& bytes = result->get_binary();
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (stash_ && bytes.size() >= AnswerStash::kMinBytes) {
      std::string name = stash_->put(std::string(raw));
      deliver_later(gen, OrderedJson{{"k", "bytes"}, {"gen", gen}, {"id", id}, {"n", name}}.dump());
      return;
    }
    msg["b64"] = base64_encode(raw);
    deliver_later(gen, msg.dump());
    return;
  }
  if (const auto* text = result ? json_text_of(*result) : nullptr) {
    // A JSON text already: spliced in as the value, not parsed and written again.
    out = msg.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    out.pop_back();  // the object's closing brace
    out += ",\"v\":";
    out.append(text->begin(), text->end());
    out += '}';
  } else {
    msg["v"] = result ? *result : OrderedJson(result.error());
    out = msg.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  if (stash_ && out.size() >= AnswerStash::kMinBytes) {
    // The page fetches it by name; the channel carries only the name.
    std::string name = stash_->put(std::move(out));
    out = OrderedJson{{"k", "far"}, {"gen", gen}, {"id", id}, {"n", name}}.dump();
  }
  deliver_later(gen, std::move(out));
}

namespace {

bool holds_mark(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(kLoneSurrogateMark) != std::string::npos;
  if (v.is_array() || v.is_object())
    for (const auto& e : v) if (holds_mark(e)) return true;
  return false;
}

}  // namespace

void Bridge::post(const QString& message) {
  const std::string text = message.toStdString();
  Json msg = parse_json_value(text);
  // A message with text that is not UTF-16 still names its invocation: read it with the bad
  // text marked, and answer with the argument error of the first key that holds it.
  bool unreadable_text = false;
  if (msg.is_discarded()) {
    if (auto marked = mark_lone_surrogates(text)) {
      msg = parse_json_value(*marked);
      unreadable_text = !msg.is_discarded();
    }
  }
  if (!msg.is_object() || msg.value("t", "") != token_ || !msg.contains("gen") || !msg["gen"].is_string()) {
    log()->warn("[bridge] dropped a malformed message from the page");
    return;
  }
  std::string gen = msg["gen"].get<std::string>();
  if (msg.value("k", "") == "ready") {
    std::lock_guard lk(gen_mu_);
    if (gen_ != gen) log()->debug("[bridge] page load {} is ready", gen);
    // What the load before this one still had open goes with it.
    if (net_) net_->drop_others(gen);
    gen_ = std::move(gen);
    return;
  }
  if (msg.value("k", "") != "invoke" || !msg.contains("id") || !msg["id"].is_number_unsigned() || !msg.contains("cmd") ||
      !msg["cmd"].is_string()) {
    log()->warn("[bridge] dropped a malformed message from the page");
    return;
  }
  const uint64_t id = msg["id"].get<uint64_t>();
  std::string name = msg["cmd"].get<std::string>();
  if (unreadable_text) {
    std::string key;
    if (auto it = msg.find("args"); it != msg.end() && it->is_object())
      for (const auto& [k, v] : it->items())
        if (holds_mark(v)) { key = k; break; }
    log()->warn("[bridge] {} called with text that is not valid UTF-16 (key {})", name, key.empty() ? "-" : key);
    send_answer(gen, id, fail("invalid args `" + key + "` for command `" + name +
                              "`: invalid string: a lone UTF-16 surrogate cannot be read as text"));
    return;
  }
  std::shared_ptr<const Json> payload;
  if (!msg.value("raw", false)) {
    auto it = msg.find("args");
    payload = std::make_shared<const Json>(it == msg.end() || it->is_null() ? Json::object() : std::move(*it));
  }
  handle_invoke(std::move(gen), id, std::move(name), std::move(payload));
}

void Bridge::handle_invoke(std::string gen, uint64_t id, std::string name, std::shared_ptr<const Json> payload) {
  const bool embedded = page_is_embedded();
  if (split_plugin_name(name)) {
    const Json& args = payload ? *payload : Json::object();
    if (auto admitted = admit_plugin_command(name, args, embedded); !admitted) {
      send_answer(gen, id, std::unexpected(admitted.error()));
      return;
    }
    auto call = *split_plugin_name(name);
    if (net_ && (call.plugin == "websocket" || call.plugin == "http") && gen != current_generation()) {
      // From a document that is gone: it would own connections nobody ends.
      send_answer(gen, id, fail("the page that made this call is gone"));
      return;
    }
    if (net_) {
      QPointer<Bridge> self(this);
      // Answered later, from the thread that finished the work; the GUI thread only hands it over.
      auto sink = [self, gen](uint64_t channel, Json message) {
        if (self) self->send_channel(gen, channel, message);
      };
      auto resolve = [self, gen, id](CommandResult r) {
        if (self) self->send_answer(gen, id, r);
      };
      if (net_->handle(call.plugin, call.command, args, gen, std::move(sink), std::move(resolve))) return;
    }
    Result<Json> r = plugins_(call.plugin, call.command, args);
    send_answer(gen, id, r);
    return;
  }
  if (!embedded) {
    send_answer(gen, id, fail("Command " + name + " not allowed"));
    return;
  }
  QPointer<Bridge> self(this);
  auto run = [self, shell = shell_, gen = std::move(gen), id, name = std::move(name), payload = std::move(payload)]() mutable {
    Resolver resolve = [self, gen, id](CommandResult r) {
      if (self) self->send_answer(gen, id, r);
    };
    Invocation inv{name, std::move(payload), shell};
    bool handled = false;
    try {
      handled = dispatch_command(std::move(inv), resolve);
    } catch (const std::exception& e) {
      log()->error("[bridge] command {} threw: {}", name, e.what());
      resolve(fail("Command " + name + " failed: " + e.what()));
      return;
    }
    if (!handled) resolve(fail("Command " + name + " not found"));
  };
  // The `self` pointer is read on the command thread only to post the answer back; Bridge outlives
  // the command thread's queue (stop() drops queued jobs).
  if (is_async_command(name)) {
    run();  // spawns the task on the runtime and returns at once
  } else {
    commands_.post(std::move(run));
  }
}

}  // namespace quillamar::shell
