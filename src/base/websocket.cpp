/*
 * A websocket client for ws and wss on Boost.Beast. connect parses the URL, resolves the host,
 * opens TCP, performs the TLS handshake for wss and then the HTTP upgrade, and returns the stream
 * behind the Connection interface. Reader and Writer forward to that connection. Network failures
 * come back as text that begins with the stage reached, such as "resolve:" or "handshake:".
 */
#include "base/websocket.hpp"

#include <openssl/ssl.h>

#include <charconv>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/text.hpp"
#include "base/url.hpp"

namespace quillamar::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Completions arrive as a tuple led by the error code, so a failed operation is handled by a
// branch instead of an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The process's TLS client context: the system's trust store, peer verification on. Made once.
asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

// One implementation for plain and TLS streams; the constructor forwards its trailing arguments to
// the stream, a strand for ws and a strand plus TLS context for wss.
template <class Stream>
class ConnectionImpl final : public Connection {
 public:
  template <class... A>
  ConnectionImpl(asio::strand<asio::any_io_executor> strand, uint64_t keep_max, A&&... a)
      : strand_(std::move(strand)), keep_max_(keep_max), ws_(std::forward<A>(a)...) {}

  Stream& stream() { return ws_; }

  // text is taken by value because the buffer only points at it, and the coroutine frame keeps it
  // alive until the write completes. Beast allows one outstanding write per stream, so a send must
  // finish before the next starts.
  asio::awaitable<Result<void>> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  // Gathers one whole message, or reports the end. After a Close or End item, further calls return
  // a default Item at once without touching the stream.
  asio::awaitable<Item> next() override {
    Item item;
    if (ended_) co_return item;
    beast::flat_buffer buf;
    bool over = false;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buf, 64 * 1024, use_tuple);
      if (ec) {
        ended_ = true;
        // closed means the peer sent a close frame, so its reason is available; any other error is
        // reported as End with the error's own text.
        if (ec == websocket::error::closed) {
          item.kind = Item::Kind::Close;
          item.reason = ws_.reason().reason.c_str();
        } else {
          item.kind = Item::Kind::End;
          item.reason = ec.message();
        }
        item.data.clear();
        co_return item;
      }
      // Counts discarded bytes too, so an oversize item still reports the full length. With a
      // limit of 100, pieces of 60 and 60 give size 120, oversize set and no data; a message of
      // exactly 100 is kept.
      item.size += n;
      // A long message is read to its end and thrown away piece by piece, so the connection
      // stays usable and memory stays bounded.
      if (!over && item.size > keep_max_) over = true;
      if (over) buf.clear();
      if (ws_.is_message_done()) break;
    }
    item.kind = ws_.got_text() ? Item::Kind::Text : Item::Kind::Binary;
    item.oversize = over;
    if (!over) item.data = beast::buffers_to_string(buf.data());
    co_return item;
  }

  // Drops the TCP connection without a websocket close handshake. A read still waiting then fails,
  // and next() returns an End item. Errors are ignored because the socket may already be down.
  void close_transport() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  asio::any_io_executor executor() const override { return strand_; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  uint64_t keep_max_;
  Stream ws_;
  bool ended_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// Builds the Host value: an IPv6 address gets its brackets back and a scheme's default port is
// left out. ::1 on port 9 gives "[::1]:9", while example.lt on 443 over TLS gives "example.lt".
std::string host_header(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  bool default_port = (u.tls && u.port == 443) || (!u.tls && u.port == 80);
  if (!default_port) h += ":" + std::to_string(u.port);
  return h;
}

template <class Ws>
asio::awaitable<Result<void>> upgrade(Ws* wsp, Url u, ConnectOptions opt) {
  Ws& ws = *wsp;
  // Going over this limit makes the read fail and ends the connection, unlike keep_message_max,
  // which only discards the message's content.
  ws.read_message_max(opt.read_message_max);
  // Each message goes out as a single frame.
  ws.auto_fragment(false);
  std::optional<std::string> auth;
  if (opt.bearer_token) auth = "Bearer " + *opt.bearer_token;
  ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    if (auth) req.set(http::field::authorization, *auth);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host_header(u), u.target, use_tuple);
  if (ec) {
    unsigned status = res.result_int();
    // A server that answers but declines the upgrade is reported by its HTTP status, such as 401,
    // which says more than the generic handshake error.
    if (status != 0 && status != 101) co_return fail("handshake: HTTP " + std::to_string(status) + " " + std::string(res.reason()));
    co_return fail("handshake: " + ec.message());
  }
  co_return Result<void>{};
}

}  // namespace

Result<Url> parse_url(std::string_view url) {
  // Without a separator, substr takes the whole text as scheme and the npos test refuses it.
  const size_t sep = url.find("://");
  const std::string scheme = ascii_lower(url.substr(0, sep));
  if (sep == std::string_view::npos || (scheme != "ws" && scheme != "wss"))
    return fail("invalid URL: the scheme is not ws or wss");
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail("invalid URL: white space or a control character");
  auto parsed = parse_uri(url);
  if (!parsed) {
    // Say which part was refused: an IPv6 literal left open, text after one, or the port.
    const std::string_view rest = url.substr(sep + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.starts_with('[')) {
      if (authority.find(']') == std::string_view::npos) return fail("invalid URL: unclosed IPv6 literal");
      return fail("invalid URL: bad text after the host");
    }
    if (authority.find(':') != std::string_view::npos) return fail("invalid URL: bad port");
    return fail("invalid URL: bad host or path");
  }
  const boost::urls::url_view v = *parsed;
  if (v.has_userinfo()) return fail("invalid URL: user information is not supported");
  Url u;
  u.tls = scheme == "wss";
  // An IPv6 host comes without its brackets, the form that the resolver and the address check
  // need.
  u.host = std::string(v.encoded_host_address());
  if (u.host.empty()) return fail("invalid URL: no host");
  u.port = u.tls ? 443 : 80;
  if (v.has_port()) {
    const std::string_view port_text = v.port();
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), n);
    if (!port_text.empty() && (ec != std::errc{} || p != port_text.data() + port_text.size() || n == 0 || n > 65535))
      return fail("invalid URL: bad port");
    if (!port_text.empty()) u.port = static_cast<uint16_t>(n);
  }
  u.target = std::string(v.encoded_target());
  if (!u.target.starts_with('/')) u.target.insert(0, "/");
  return u;
}

// This only passes on the connection's awaitable, so the connection must stay alive until that has
// finished.
asio::awaitable<Item> Reader::next() const { return c_->next(); }
asio::awaitable<Result<void>> Writer::send_text(std::string text) const { return c_->send_text(std::move(text)); }
void Writer::close_transport() const { c_->close_transport(); }

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor ex, std::string url,
                                                            ConnectOptions options) {
  auto parsed = parse_url(url);
  if (!parsed) co_return fail(parsed.error());
  Url u = std::move(*parsed);
  // The resolver and the stream use this strand as their executor, and the connection's executor()
  // hands out the same one.
  auto strand = asio::make_strand(ex);
  tcp::resolver resolver(strand);
  auto [rec, results] = co_await resolver.async_resolve(u.host, std::to_string(u.port), use_tuple);
  if (rec) co_return fail("resolve: " + rec.message());

  if (!u.tls) {
    auto c = std::make_shared<ConnectionImpl<PlainWs>>(strand, options.keep_message_max, strand);
    auto [cec, ep] = co_await beast::get_lowest_layer(c->stream()).async_connect(results, use_tuple);
    if (cec) co_return fail("connect: " + cec.message());
    // Otherwise Nagle's algorithm could hold back small messages until earlier data is
    // acknowledged.
    beast::get_lowest_layer(c->stream()).socket().set_option(tcp::no_delay(true));
    auto up = co_await upgrade(&c->stream(), u, options);
    if (!up) co_return fail(up.error());
    co_return std::shared_ptr<Connection>(std::move(c));
  }

  auto c = std::make_shared<ConnectionImpl<TlsWs>>(strand, options.keep_message_max, strand, tls_context());
  auto& tls = c->stream().next_layer();
  // RFC 6066 section 3: a literal IP address is not sent as a server name.
  if (!is_ip_literal(u.host) && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
    co_return fail("TLS: cannot set the server name");
  // verify_peer alone accepts a certificate for any name that chains to a trusted root; this also
  // ties it to the requested host. Like the server name, it must be set before the handshake.
  tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
  auto [cec, ep] = co_await beast::get_lowest_layer(c->stream()).async_connect(results, use_tuple);
  if (cec) co_return fail("connect: " + cec.message());
  beast::get_lowest_layer(c->stream()).socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return fail("TLS: " + hec.message());
  // The upgrade request carries the bearer token, so it is sent only after the TLS handshake has
  // verified the server.
  auto up = co_await upgrade(&c->stream(), u, options);
  if (!up) co_return fail(up.error());
  co_return std::shared_ptr<Connection>(std::move(c));
}

}  // namespace quillamar::ws
