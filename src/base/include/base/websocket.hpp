#pragma once
// A websocket client (RFC 6455) on Boost.Beast for ws and wss URLs. wss runs over TLS (OpenSSL)
// with the system's trust store, the URL's host as the name the certificate must carry, and SNI.
//
//   auto c = co_await ws::connect(runtime_executor(), url, {.bearer_token = token});
//   if (!c) ... c.error() is the client's description ("WS: " is the caller's to add)
//   auto [writer, reader] = ws::split(std::move(*c));
//   co_await writer.send_text("{...}");
//   auto item = co_await reader.next();
//
// A connection's operations run on its own strand, so the reading and the writing half may each
// have one operation outstanding at the same time from different tasks. The client answers the
// server's pings itself. The upgrade request is never logged: it carries the bearer token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quillamar::ws {

// The parts of a ws:// or wss:// URL. `host` has no brackets (an IPv6 literal stays bare);
// `target` is the path and query, "/" when the URL has none.
struct Url {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string target;
};
// Any other scheme, a missing host, a bad port or white space fails with a description.
Result<Url> parse_url(std::string_view url);

struct ConnectOptions {
  // Sent as "Authorization: Bearer <token>" in the upgrade request when set.
  std::optional<std::string> bearer_token;
  // A message longer than this fails the read and ends the connection (the client's own bound,
  // far above what callers keep; callers drop long messages themselves, see Item::oversize).
  uint64_t read_message_max = 64ull << 20;
  // Messages whose text passes this are not kept: the item reports their size only.
  uint64_t keep_message_max = 1ull << 20;
};

// What one read gives.
struct Item {
  enum class Kind { Text, Binary, Close, End };
  Kind kind = Kind::End;
  std::string data;          // the message (Text, Binary) unless oversize
  uint64_t size = 0;         // the message's length in bytes
  bool oversize = false;     // longer than keep_message_max: `data` is empty
  std::string reason;        // End: the client's description of why the stream ended
};

class Connection;

// The writing half: text frames, one at a time.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  // Writes one text frame and flushes it. An error is the client's description.
  boost::asio::awaitable<Result<void>> send_text(std::string text) const;
  // Closes the transport at once (no close frame): a pending read ends with Kind::End.
  void close_transport() const;
  bool valid() const { return c_ != nullptr; }
  const Connection* identity() const { return c_.get(); }

 private:
  std::shared_ptr<Connection> c_;
};

// The reading half. After Close or End every further read answers End.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  boost::asio::awaitable<Item> next() const;
  bool valid() const { return c_ != nullptr; }

 private:
  std::shared_ptr<Connection> c_;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<Item> next() = 0;
  virtual void close_transport() = 0;
  // The connection's strand; tasks that use the connection run here.
  virtual boost::asio::any_io_executor executor() const = 0;
};

// Resolves the host, tries its addresses in order, runs TLS (wss) and the opening handshake.
// No time limit of its own. Errors: "invalid URL: …", "resolve: …", "connect: …", "TLS: …",
// "handshake: …" (with the HTTP status when the server answered one other than 101).
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(boost::asio::any_io_executor ex, std::string url,
                                                                   ConnectOptions options);

struct Halves {
  Writer writer;
  Reader reader;
};
inline Halves split(std::shared_ptr<Connection> c) { return {Writer(c), Reader(c)}; }

}  // namespace quillamar::ws
