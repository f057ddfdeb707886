#pragma once
// The page's network clients: the websocket plug-in ("plugin:websocket|connect", "|send") and the
// HTTP fetch plug-in ("plugin:http|fetch", "|fetch_send", "|fetch_read_body", "|fetch_cancel",
// "|fetch_cancel_body"). Their commands arrive admitted, on the GUI thread; `handle` only posts
// the work to the plug-in's strand and returns, and every answer and channel message is handed
// back through the callbacks from whichever thread finished the work. Websockets run on the async
// runtime (Beast, their own strand each); a fetch runs its blocking libcurl exchange on the
// runtime's HTTP pool. Nothing here touches Qt.
//
// Shapes (the page's API in bridge.js wraps them):
//   websocket|connect {url, onMessage: channel, config?: {headers?: [[name, value]...] | {name: value}}}
//     -> id; the channel then carries {type: "Text", data: text}, {type: "Binary", data: [bytes]},
//        {type: "Ping"|"Pong", data: [bytes]}, {type: "Close", data: {code, reason} | null}, or an
//        error text when the connection fails; nothing after Close or an error.
//   websocket|send {id, message: {type: "Text"|"Binary"|"Ping"|"Pong"|"Close", data}} -> null once written
//   http|fetch {clientConfig: {method, url, headers?, data?: [bytes] | text, maxRedirections?,
//               connectTimeout? (ms), timeout? (ms, the whole exchange)}} -> rid
//   http|fetch_send {rid} -> {status, statusText, url, headers: [[name, value]...], rid}
//   http|fetch_read_body {rid} -> the body's bytes (a binary answer)
//   http|fetch_cancel {rid}, http|fetch_cancel_body {rid} -> null
// A channel is named by the page: a number, or the text "__CHANNEL__:<number>".
//
// Connections and requests belong to the page load (`owner`) that opened them: when another load
// takes its place, `drop_others` ends them, so a reload leaves nothing open.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar::shell {

// Sends one message on one of the page's channels; called in order for each channel.
using ChannelSink = std::function<void(uint64_t channel, Json message)>;

class NetPlugins {
 public:
  // `ex`: where websockets and the plug-ins' bookkeeping run. `fetch_allowed`: the fetch scope,
  // asked for the first URL (by the admission) and again for every redirect target.
  NetPlugins(boost::asio::any_io_executor ex, std::function<bool(std::string_view url)> fetch_allowed);
  // Ends every connection and request; answers still owed are dropped.
  ~NetPlugins();
  NetPlugins(const NetPlugins&) = delete;
  NetPlugins& operator=(const NetPlugins&) = delete;

  // True when `plugin` is one of the two; then `resolve` is called exactly once, later.
  bool handle(std::string_view plugin, std::string_view command, const Json& args, const std::string& owner,
              ChannelSink sink, Resolver resolve);
  // Ends the connections and requests of every page load but `owner`.
  void drop_others(const std::string& owner);
  void close_all();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The channel named by a page argument ("__CHANNEL__:12" or 12); nullopt when it names none.
std::optional<uint64_t> channel_of(const Json& value);

}  // namespace quillamar::shell
