#pragma once
// The bridge between the page and native code. The page's global (bridge.js) talks to the
// endpoint object over a web channel: "invoke" messages go in, "answer" and "event" messages come
// out; every message names the page load (generation) it belongs to. Application commands are dispatched by the core: synchronous ones on one command thread in
// arrival order (a 60 s request never freezes the window), asynchronous ones on the runtime.
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/command.hpp"
#include "base/result.hpp"

class QWebEnginePage;

namespace quillamar::shell {

class AnswerStash;
class NetPlugins;

class QtShell;

// A fresh random secret for the bridge script of this process (hex of 16 bytes).
std::string make_bridge_token();

// One thread that runs queued jobs one at a time, in order, and is owned by this object.
class CommandThread {
 public:
  CommandThread();
  // Stops and joins: a job still running is waited for (it uses this object's queue when it ends).
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;
  void post(std::function<void()> job);
  // Stops taking jobs and drops the queued ones; does not wait for the one running.
  void stop();

 private:
  void loop(std::stop_token stop);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;  // last: stopped and joined before the queue goes
};

// Handles the shell's own plugin commands (already admitted) on the GUI thread.
using PluginHandler = std::function<Result<Json>(std::string_view plugin, std::string_view command, const Json& args)>;

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(std::shared_ptr<QtShell> shell, QWebEnginePage* page, std::string token, PluginHandler plugins,
         QObject* parent = nullptr);
  ~Bridge() override;

  // From any thread; never waits for the page. An event goes to the page load current when it is
  // sent; an answer to the load `gen` that made the call. Either is dropped when, by the time it is
  // handed over, another load has taken that one's place.
  void send_event(std::string_view event, const Json& payload);
  // A binary answer value reaches the page as an ArrayBuffer.
  void send_answer(const std::string& gen, uint64_t id, const CommandResult& result);
  // One message on a channel the page load `gen` opened (the network plug-ins' events).
  void send_channel(const std::string& gen, uint64_t channel, const Json& message);
  void stop();
  // The websocket and HTTP plug-ins; their connections belong to the page load that opened them.
  void set_net_plugins(std::shared_ptr<NetPlugins> net) { net_ = std::move(net); }
  // Where long answers are kept for the page to fetch; set before the page loads.
  void set_answer_stash(std::shared_ptr<AnswerStash> stash) { stash_ = std::move(stash); }

 public Q_SLOTS:
  // A message of the page's bridge global (JSON text).
  void post(const QString& message);

 Q_SIGNALS:
  void deliver(const QString& message);

 private:
  void handle_invoke(std::string gen, uint64_t id, std::string name, std::shared_ptr<const Json> payload);
  void deliver_later(std::string gen, std::string text);
  std::string current_generation() const;
  bool page_is_embedded() const;

  std::shared_ptr<QtShell> shell_;
  QWebEnginePage* page_;
  std::string token_;
  PluginHandler plugins_;
  // The generation of the page load now shown: a random text that the document's bridge script
  // picks and announces first ("ready"). Set on the GUI thread, read by emitters on any thread.
  mutable std::mutex gen_mu_;
  std::string gen_;
  std::shared_ptr<AnswerStash> stash_;
  std::shared_ptr<NetPlugins> net_;
  CommandThread commands_;
};

}  // namespace quillamar::shell
