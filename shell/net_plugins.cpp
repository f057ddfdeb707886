/*
 * Carries out the page's websocket and HTTP commands and answers through resolvers and channel
 * sinks. NetPlugins::handle posts each command to the strand of State, which owns the tables of
 * links and fetches, so these need no lock. A websocket then runs on its own strand and streams
 * messages to a channel. A fetch runs as a blocking curl transfer on the HTTP pool and posts its
 * outcome back, where it is kept until the page asks for the head or body. Links and fetches carry
 * an owner, by which drop_others ends them.
 */
#include "shell/net_plugins.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/websocket.hpp"

namespace quillamar::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Headers = std::vector<std::pair<std::string, std::string>>;
// Awaited operations hand back their error code as the first element of a tuple instead of
// throwing, so each step can turn it into a failed Result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLogTarget = "quillamar_shell::net";

// Covers the TCP connect and the TLS handshake together; the timer starts after the name has been
// resolved.
constexpr std::chrono::seconds kConnectLimit{30};
// A websocket message, or a fetched body, longer than this fails its connection or request.
constexpr uint64_t kMaxMessage = 64ull << 20;
// 512 << 20 is 536,870,912 bytes. The body is gathered in memory before the page gets it, so this
// bounds what one fetch can hold.
constexpr uint64_t kMaxBody = 512ull << 20;
constexpr long kDefaultRedirects = 10;
constexpr std::string_view kCancelled = "Request cancelled";

CommandResult null_answer() { return OrderedJson(nullptr); }

// ---- page arguments -----------------------------------------------------------------------------

// A whole number >= 0, however the JSON reader stored it.
std::optional<uint64_t> uint_of(const Json& v) {
  // Negative numbers, texts and floating-point values, even 1.0, fall through to nullopt.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Accepts visible ASCII without the HTTP separators. Both header names and the request method have
// to pass, since a space, colon or line break in them would change the structure of the request.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// [[name, value]...] or {name: value}; names are tokens and values hold no line breaks, so no
// header can smuggle another into the request.
Result<Headers> headers_of(const Json& v) {
  Headers out;
  // Checks just that both parts are texts. The rules for names and values are applied in the loop
  // further down, once for both input forms; a null v skips the gathering and gives an empty list.
  auto add = [&](const Json& name, const Json& value) {
    if (!name.is_string() || !value.is_string()) return false;
    out.emplace_back(name.get<std::string>(), value.get<std::string>());
    return true;
  };
  if (v.is_array()) {
    for (const auto& p : v)
      if (!p.is_array() || p.size() != 2 || !add(p[0], p[1])) return fail("headers: each one is a [name, value] pair of texts");
  } else if (v.is_object()) {
    for (const auto& [name, value] : v.items())
      if (!add(name, value)) return fail("headers: each value is a text");
  } else if (!v.is_null()) {
    return fail("headers: a list of [name, value] pairs or an object");
  }
  for (const auto& [name, value] : out) {
    if (!is_token(name)) return fail("headers: invalid header name " + Json(name).dump());
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("headers: invalid value for " + name);
  }
  return out;
}

// Bytes as the page sends them: a list of numbers 0..255, or a text (its UTF-8 bytes).
Result<std::string> bytes_of(const Json& v, std::string_view what) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return fail(std::string(what) + ": a list of bytes");
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    auto n = uint_of(b);
    // One bad element fails the whole list: [72, 300] gives an error, not a shortened text.
    if (!n || *n > 255) return fail(std::string(what) + ": a list of bytes");
    out.push_back(static_cast<char>(*n));
  }
  return out;
}

Json bytes_json(std::string_view s) {
  Json::array_t a;
  a.reserve(s.size());
  // Going through unsigned char keeps high bytes positive, so 0xFF is sent as 255 and not as -1.
  for (unsigned char c : s) a.emplace_back(c);
  return a;
}

// Gives a shared null for a missing key or a v that is no object, so lookups can be nested without
// a test in between: the headers of an absent config are simply null. The result otherwise points
// into v, which has to outlive it.
const Json& member(const Json& v, const char* key) {
  static const Json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

Result<uint64_t> id_of(const Json& args, const char* key) {
  auto n = uint_of(member(args, key));
  if (!n) return fail(std::string("missing number argument ") + key);
  return *n;
}

// ---- websocket ----------------------------------------------------------------------------------

asio::ssl::context& tls_context() {
  // Built on first use and then shared by the TLS links; the language guarantees that concurrent
  // first calls run the initialiser once.
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();  // the system's trust store (SSL_CERT_FILE / SSL_CERT_DIR when set)
    // This checks the certificate chain; whether the certificate belongs to the host is checked
    // per connection in open.
    c.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

struct Outgoing {
  enum Kind { Text, Binary, Ping, Pong, Close } kind = Text;
  std::string data;   // Close: the reason
  uint16_t code = 0;  // Close: 0 sends a close frame without a code
};

// 1004 to 1006 are left out. The protocol uses 1005 and 1006 to stand for a missing code and a
// lost connection, and they must not appear in a frame.
bool sendable_close_code(uint64_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

Result<Outgoing> outgoing_of(const Json& m) {
  const Json& type = member(m, "type");
  if (!type.is_string()) return fail("message: an object with a type");
  const Json& data = member(m, "data");
  const std::string& t = type.get_ref<const std::string&>();
  if (t == "Text") {
    if (!data.is_string()) return fail("message: Text carries a text");
    return Outgoing{Outgoing::Text, data.get<std::string>()};
  }
  if (t == "Binary" || t == "Ping" || t == "Pong") {
    // Missing data counts as no bytes, so {"type": "Ping"} sends an empty ping.
    auto bytes = bytes_of(data.is_null() ? Json::array() : data, "message");
    if (!bytes) return std::unexpected(bytes.error());
    const auto kind = t == "Binary" ? Outgoing::Binary : t == "Ping" ? Outgoing::Ping : Outgoing::Pong;
    if (kind != Outgoing::Binary && bytes->size() > 125) return fail("message: a control frame carries at most 125 bytes");
    return Outgoing{kind, std::move(*bytes)};
  }
  if (t == "Close") {
    // Without data the code stays 0, and the write loop then sends a close frame with neither code
    // nor reason.
    Outgoing o{Outgoing::Close, {}};
    if (data.is_null()) return o;
    const Json& code = member(data, "code");
    const Json& reason = member(data, "reason");
    auto n = uint_of(code);
    if (!n || !sendable_close_code(*n)) return fail("message: Close needs a code of 1000-1003, 1007-1014 or 3000-4999");
    if (!reason.is_null() && !reason.is_string()) return fail("message: the close reason is a text");
    o.code = static_cast<uint16_t>(*n);
    if (reason.is_string()) o.data = reason.get<std::string>();
    // A control frame holds 125 bytes and the code takes two of them, which leaves 123 for the
    // reason. The limit counts UTF-8 bytes, so a reason with accented letters reaches it earlier.
    if (o.data.size() > 123) return fail("message: the close reason is at most 123 bytes");
    return o;
  }
  return fail("message: unknown type " + t);
}

class WsLink {
 public:
  // The base class lets State keep plain and TLS connections in one map and end them without
  // knowing which is which; the virtual destructor is part of that.
  virtual ~WsLink() = default;
  // `opened` is called once on the link's strand; messages go to the sink until the link ends,
  // and then `ended` is called.
  virtual void start(ws::Url url, Headers headers, std::function<void(Result<void>)> opened,
                     std::function<void()> ended) = 0;
  virtual void send(Outgoing message, Resolver resolve) = 0;
  virtual void abort() = 0;
  std::string owner;
};

template <class Stream>
class WsSession final : public WsLink, public std::enable_shared_from_this<WsSession<Stream>> {
  // The layer under the websocket tells the two stream types apart: a bare tcp_stream means plain,
  // anything else means TLS.
  static constexpr bool kTls = !std::is_same_v<typename Stream::next_layer_type, beast::tcp_stream>;

 public:
  // The trailing arguments go on to the stream's constructor after the strand: the TLS context for
  // a TlsWs, nothing for a PlainWs.
  template <class... A>
  WsSession(asio::strand<asio::any_io_executor> strand, ChannelSink sink, uint64_t channel, A&&... a)
      : strand_(strand), ws_(strand, std::forward<A>(a)...), sink_(std::move(sink)), channel_(channel) {}

  // The session has to be owned by a shared_ptr already, because run receives one. From here on
  // the coroutine keeps the session alive, even after State has removed it from its table.
  void start(ws::Url url, Headers headers, std::function<void(Result<void>)> opened,
             std::function<void()> ended) override {
    spawn(strand_, run(this->shared_from_this(), std::move(url), std::move(headers), std::move(opened), std::move(ended)),
          kLogTarget);
  }

  void send(Outgoing message, Resolver resolve) override {
    // State calls this from its own strand, so the message is posted over to the link's strand,
    // where the queue and the flags are used.
    asio::post(strand_, [self = this->shared_from_this(), m = std::move(message), r = std::move(resolve)]() mutable {
      if (self->ended_) {
        r(fail("the connection is closed"));
        return;
      }
      self->queue_.emplace_back(std::move(m), std::move(r));
      // Beast allows one outstanding write per stream. While writing_ is set, a new message just
      // joins the queue and the running loop picks it up.
      if (!self->writing_) {
        self->writing_ = true;
        spawn(self->strand_, write_loop(self), kLogTarget);
      }
    });
  }

  // Closes the raw socket without a close frame. Pending reads, writes and handshakes then
  // complete with an error and their coroutines unwind by themselves, while ended_ keeps the read
  // loop from reporting that error to the page.
  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->ended_ = true;
      error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  asio::awaitable<Result<void>> open(const ws::Url& u, const Headers& headers) {
    tcp::resolver resolver(strand_);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, std::to_string(u.port), use_tuple);
    if (rec) co_return fail("resolve: " + rec.message());
    auto& layer = beast::get_lowest_layer(ws_);
    layer.expires_after(kConnectLimit);
    auto [cec, ep] = co_await layer.async_connect(endpoints, use_tuple);
    if (cec) co_return fail("connect: " + cec.message());
    // An abort during name resolution finds no open socket to close, and the connect afterwards
    // opens one all the same. This test ends such a connection.
    if (ended_) co_return fail("the connection was closed");
    if constexpr (kTls) {
      error_code ip_ec;
      asio::ip::make_address(u.host, ip_ec);
      // The TLS server name extension carries host names, not address literals, so it is set only
      // when the host does not parse as an IP address.
      if (ip_ec) SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), u.host.c_str());
      // Without this a valid certificate issued for some other host would be accepted. It has to
      // be set before the handshake, which calls it.
      ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(u.host));
      auto [tec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (tec) co_return fail("TLS: " + tec.message());
    }
    // The websocket layer brings its own timeouts, set on the next line; the timer of the TCP
    // layer has to be off or it would still cut the connection after the connect limit.
    layer.expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // The headers are copied into the decorator, which the stream keeps. Since set replaces a
    // field, the last of several pairs with the same name wins, and a pair may also override a
    // field Beast has filled in.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.read_message_max(kMaxMessage);
    // Pings and pongs from the server reach the page as messages; close frames are left to
    // tell_close. The callback captures a bare this, because a shared pointer stored inside ws_
    // would keep the session alive through itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;
      sink_(channel_, Json{{"type", kind == websocket::frame_type::ping ? "Ping" : "Pong"},
                           {"data", bytes_json(std::string_view(payload.data(), payload.size()))}});
    });
    // A colon in the host marks an IPv6 address, which needs brackets in the Host header. The port
    // is added when it is not the default: over TLS, host abc with port 8443 becomes abc:8443, and
    // with port 443 it stays abc.
    const bool ipv6 = u.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + u.host + "]" : u.host;
    if (u.port != (kTls ? 443 : 80)) host += ":" + std::to_string(u.port);
    websocket::response_type res;
    auto [hec] = co_await ws_.async_handshake(res, host, u.target, use_tuple);
    if (hec) {
      std::string text = "handshake: " + hec.message();
      if (res.result_int() != 0) text += " (HTTP " + std::to_string(res.result_int()) + ")";
      co_return fail(std::move(text));
    }
    co_return Result<void>{};
  }

  static asio::awaitable<void> run(std::shared_ptr<WsSession> self, ws::Url url, Headers headers,
                                   std::function<void(Result<void>)> opened, std::function<void()> ended) {
    // self is a parameter of a static coroutine, so the frame holds the shared pointer across each
    // suspension; a member coroutine would hold just a raw this.
    auto r = co_await self->open(url, headers);
    const bool ok = r.has_value();
    // Called before the first read, so the answer to the connect command is given ahead of any
    // message from the server.
    opened(std::move(r));
    if (ok) co_await self->read_loop();
    // Sends that arrive from now on are refused in send. The control callback is cleared as well,
    // and ended then lets State forget the link, also after a failed open.
    self->ended_ = true;
    self->ws_.control_callback();
    ended();
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
      // Beast gives this error when the closing handshake is complete, so the server's code and
      // reason can be read from the stream.
      if (ec == websocket::error::closed) {
        tell_close();
        co_return;
      }
      // Our own close takes the reading over: it reports the server's answer itself.
      if (ec == asio::error::operation_aborted && closing_) co_return;
      if (ec) {
        // During the read loop ended_ can only have been set by abort, whose socket error needs no
        // report. Other failures go to the channel as a bare text, unlike messages, which are
        // objects with a type.
        if (!ended_) sink_(channel_, Json("connection failed: " + ec.message()));
        co_return;
      }
      const auto bytes = beast::buffers_to_string(buf.data());
      // async_read appends to the buffer; if it were not emptied, the next message would begin
      // with the bytes of this one.
      buf.consume(buf.size());
      if (ws_.got_text())
        sink_(channel_, Json{{"type", "Text"}, {"data", bytes}});
      else
        sink_(channel_, Json{{"type", "Binary"}, {"data", bytes_json(bytes)}});
    }
  }

  // The close frame the server sent, once.
  void tell_close() {
    // Both the read loop and the write loop can get here for the same closing, and the flag turns
    // the second call into nothing.
    if (told_close_) return;
    told_close_ = true;
    const auto& why = ws_.reason();
    // A close frame without a code gives null data, the same form outgoing_of accepts from the
    // page.
    Json data = why.code == websocket::close_code::none
                    ? Json(nullptr)
                    : Json{{"code", static_cast<uint16_t>(why.code)},
                           {"reason", std::string(why.reason.data(), why.reason.size())}};
    sink_(channel_, Json{{"type", "Close"}, {"data", std::move(data)}});
  }

  // Sends the queued messages in order of arrival and answers each resolver when its operation has
  // completed. The loop does not stop at an error, so the messages behind a failed one still get
  // an answer of their own.
  static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
    while (!self->queue_.empty()) {
      auto [m, resolve] = std::move(self->queue_.front());
      self->queue_.pop_front();
      error_code ec;
      auto& ws = self->ws_;
      switch (m.kind) {
        case Outgoing::Text:
        case Outgoing::Binary: {
          // The text or binary mode stays set on the stream, so it has to be chosen again before
          // each write.
          ws.text(m.kind == Outgoing::Text);
          auto [e, n] = co_await ws.async_write(asio::buffer(m.data), use_tuple);
          ec = e;
          break;
        }
        case Outgoing::Ping:
        case Outgoing::Pong: {
          // ping_data is a string of fixed capacity, 125 bytes; outgoing_of has already refused
          // anything longer.
          const websocket::ping_data payload(m.data.begin(), m.data.end());
          auto [e] = m.kind == Outgoing::Ping ? co_await ws.async_ping(payload, use_tuple)
                                              : co_await ws.async_pong(payload, use_tuple);
          ec = e;
          break;
        }
        case Outgoing::Close: {
          websocket::close_reason why;
          if (m.code != 0) why = websocket::close_reason(static_cast<websocket::close_code>(m.code), m.data);
          // Set before the wait, because the close can abort the pending read. The read loop sees
          // the flag and returns silently, and the server's answer is reported here once
          // async_close has completed.
          self->closing_ = true;
          auto [e] = co_await ws.async_close(why, use_tuple);
          ec = e;
          if (!ec) self->tell_close();
          break;
        }
      }
      resolve(ec ? CommandResult(fail("send: " + ec.message())) : null_answer());
    }
    // Nothing suspends between the last test of the queue and this line, so on the strand no send
    // can slip in between and leave its message lying in the queue.
    self->writing_ = false;
  }

  asio::strand<asio::any_io_executor> strand_;
  Stream ws_;
  ChannelSink sink_;
  uint64_t channel_;
  std::deque<std::pair<Outgoing, Resolver>> queue_;
  bool writing_ = false;
  // Set by abort or at the end of run and never cleared; a session is not opened a second time.
  bool ended_ = false;
  bool closing_ = false;
  bool told_close_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// ---- HTTP fetch ---------------------------------------------------------------------------------

struct FetchSpec {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  long max_redirects = kDefaultRedirects;
  // Zero stands for "not given": curl's own connect limit then applies, and for timeout below
  // there is no overall deadline.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
};

struct FetchOutcome {
  long status = 0;
  // The address of the last hop, which differs from the requested one after a redirect.
  std::string url;
  Headers headers;
  std::string body;
};

Result<std::chrono::milliseconds> millis_of(const Json& v, const char* key) {
  if (v.is_null()) return std::chrono::milliseconds{0};
  auto n = uint_of(v);
  if (!n) return fail(std::string(key) + ": a number of milliseconds");
  // Capped at one day, 86,400,000 ms. A count near the top of the 64-bit range would overflow when
  // perform adds it to the current time.
  return std::chrono::milliseconds(std::min<uint64_t>(*n, 24ull * 3600 * 1000));
}

Result<FetchSpec> fetch_spec_of(const Json& args) {
  const Json& c = member(args, "clientConfig");
  FetchSpec s;
  const Json& url = member(c, "url");
  if (!url.is_string()) return fail("clientConfig: missing url");
  s.url = url.get<std::string>();
  if (const Json& m = member(c, "method"); m.is_string()) s.method = m.get<std::string>();
  else if (!m.is_null()) return fail("clientConfig: the method is a text");
  // The default GET passes as well; the check matters for the page's own text, which curl writes
  // into the request line as it stands.
  if (!is_token(s.method)) return fail("clientConfig: invalid method " + Json(s.method).dump());
  auto headers = headers_of(member(c, "headers"));
  if (!headers) return std::unexpected(headers.error());
  s.headers = std::move(*headers);
  if (const Json& d = member(c, "data"); !d.is_null()) {
    auto body = bytes_of(d, "data");
    if (!body) return std::unexpected(body.error());
    s.body = std::move(*body);
  }
  // With 0, perform follows nothing and hands the 3xx answer itself to the page. Numbers above 100
  // are lowered to 100.
  if (const Json& r = member(c, "maxRedirections"); !r.is_null()) {
    auto n = uint_of(r);
    if (!n) return fail("maxRedirections: a number");
    s.max_redirects = static_cast<long>(std::min<uint64_t>(*n, 100));
  }
  auto connect = millis_of(member(c, "connectTimeout"), "connectTimeout");
  auto total = millis_of(member(c, "timeout"), "timeout");
  if (!connect) return std::unexpected(connect.error());
  if (!total) return std::unexpected(total.error());
  s.connect_timeout = *connect;
  s.timeout = *total;
  return s;
}

bool same_origin(const std::string& a, const std::string& b) {
  auto origin = [](const std::string& u) {
    CURLU* h = curl_url();
    std::string out;
    if (curl_url_set(h, CURLUPART_URL, u.c_str(), 0) == CURLUE_OK) {
      // curl fills in the scheme's default port where the URL names none, so https with port 443
      // and https without a port compare as equal, while http and https on one host differ.
      for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* p = nullptr;
        if (curl_url_get(h, part, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) out += std::string(p) + "|";
        curl_free(p);
      }
    }
    curl_url_cleanup(h);
    return out;
  };
  return origin(a) == origin(b);
}

struct Exchange {
  // Filled by the curl callbacks during one hop. perform makes a new Exchange for each hop, so the
  // body and headers of a redirect do not mix with those of the final answer.
  std::string body;
  Headers headers;
  const std::atomic<bool>* cancelled = nullptr;
  const std::atomic<bool>* closed = nullptr;  // the plug-ins have gone: every transfer ends
  bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // A body of exactly kMaxBody passes. Returning fewer bytes than offered makes curl stop with a
  // write error, and too_long lets perform name the real cause.
  if (x->body.size() + size * n > kMaxBody) {
    x->too_long = true;
    return 0;
  }
  x->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // curl calls this once per complete header line, line ending included. "X-A:  b" with its CR LF
  // becomes the pair X-A and b, and the blank line that ends the headers matches neither branch.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x->headers.clear();  // an interim (1xx) response's headers are not the answer's
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    x->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// A non-zero return makes curl abort the transfer. This is how other threads stop a blocking call:
// they set one of the two atomics and the transfer notices at its next progress call.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->cancelled->load() || x->closed->load() ? 1 : 0;
}

// Blocking: one exchange per hop, redirects followed here so that every target is checked
// against the scope. Runs on the HTTP pool.
Result<FetchOutcome> perform(FetchSpec s, const std::atomic<bool>& cancelled, const std::atomic<bool>& closed,
                             const std::function<bool(std::string_view)>& allowed) {
  using clock = std::chrono::steady_clock;
  // One deadline spans all hops: with a timeout of 5000 ms and a first hop of 3000 ms, the second
  // has 2000 ms left. The maximum time point stands for no deadline.
  const auto deadline = s.timeout.count() > 0 ? clock::now() + s.timeout : clock::time_point::max();
  for (long hop = 0;; ++hop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) return fail("the HTTP client could not start");
    Exchange x;
    x.cancelled = &cancelled;
    x.closed = &closed;
    char error[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : s.headers) {
      // "Name;" sends a header with an empty value; "Name:" would remove curl's own.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // Appending returns the head of the list, so ownership is released for the call and taken
      // back afterwards. curl does not copy the list, which therefore has to live until the
      // transfer is over.
      list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
    // curl itself may support further schemes, such as file, and these must not be reachable from
    // a page's URL.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which does not work for transfers running on
    // pool threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // The system's trust store, or the bundle OpenSSL's own variable names (as for websockets).
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
    // HEAD needs NOBODY, since with the bare method name curl would wait for a body that never
    // comes. A GET with a body needs its name set, because POSTFIELDS alone would turn it into a
    // POST.
    if (s.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if (s.method != "GET" || s.body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, s.method.c_str());
    if (s.body) {
      // The explicit size lets the body contain NUL bytes. curl keeps just a pointer to the data,
      // so s.body must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, s.body->data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    // Progress calls are off by default in curl; without this line on_progress would not run and a
    // transfer could not be cancelled.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    if (s.connect_timeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    if (deadline != clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      // At least 1, because curl reads 0 as no limit; a deadline that has just passed would
      // otherwise let the next hop run without end.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left)));
    }
    const CURLcode rc = curl_easy_perform(h);
    // Tested before rc: an aborted transfer also returns a curl error and would be reported as a
    // network failure. The length test comes ahead of rc for the same reason.
    if (cancelled.load() || closed.load()) return fail(std::string(kCancelled));
    if (x.too_long) return fail("the response body is longer than " + std::to_string(kMaxBody) + " bytes");
    if (rc != CURLE_OK) {
      std::string text = error[0] ? error : curl_easy_strerror(rc);
      if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) return fail("invalid URL: " + text);
      return fail(std::string(http::kNetworkErrorPrefix) + text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // curl resolves the Location against the current URL, so a relative target is already absolute
    // here. The text belongs to the handle and is copied into next before the handle goes.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && location && s.max_redirects > 0) {
      // hop counts the redirects already followed. With a limit of 2, hops 0 and 1 go on and a
      // redirect at hop 2 fails.
      if (hop >= s.max_redirects) return fail("too many redirects (" + std::to_string(s.max_redirects) + ")");
      std::string next = location;
      if (!allowed(next)) return fail("url not allowed on the configured scope: " + next);
      // Removes headers by name without regard to case; std::equal with both end iterators also
      // compares the lengths, so a mere prefix does not match.
      auto drop = [&](std::initializer_list<std::string_view> names) {
        std::erase_if(s.headers, [&](const auto& hdr) {
          for (auto n : names)
            if (std::equal(n.begin(), n.end(), hdr.first.begin(), hdr.first.end(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
              return true;
          return false;
        });
      };
      // 307 and 308 skip this block and repeat the request with its method and body.
      if (status <= 303) {  // 301, 302 and 303 go on with GET (HEAD stays HEAD) and without the body
        if (s.method != "HEAD") s.method = "GET";
        s.body.reset();
        drop({"content-type", "content-length", "content-encoding", "transfer-encoding"});
      }
      // Credentials meant for one origin must not travel to another. A redirect from https to http
      // on the same host counts as another origin.
      if (!same_origin(s.url, next)) drop({"authorization", "cookie", "proxy-authorization", "www-authenticate"});
      s.url = std::move(next);
      continue;
    }
    return FetchOutcome{status, s.url, std::move(x.headers), std::move(x.body)};
  }
}

struct Fetch {
  std::string owner;
  // Shared with the task on the HTTP pool, which may still be running curl after this entry has
  // been erased from the table.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // Empty while the transfer runs, then either the answer or the error.
  std::optional<Result<FetchOutcome>> result;
  bool head_sent = false;
  std::vector<std::pair<bool, Resolver>> waiting;  // (wants the body, resolver)
};

OrderedJson head_of(const FetchOutcome& o, uint64_t rid) {
  // Headers go out as a list of pairs, so repeated names such as Set-Cookie are all kept, in their
  // order.
  OrderedJson headers = OrderedJson::array();
  for (const auto& [name, value] : o.headers) headers.push_back({name, value});
  return OrderedJson{{"status", o.status},
                     {"statusText", std::string(http::reason_phrase(o.status).value_or(""))},
                     {"url", o.url},
                     {"headers", std::move(headers)},
                     {"rid", rid}};
}

}  // namespace

// ---- the plug-ins' state, on one strand ---------------------------------------------------------

struct NetPlugins::State : std::enable_shared_from_this<NetPlugins::State> {
  State(asio::any_io_executor e, std::function<bool(std::string_view)> allowed)
      : ex(std::move(e)), strand(asio::make_strand(ex)), fetch_allowed(std::move(allowed)) {}

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  std::function<bool(std::string_view)> fetch_allowed;
  // Both tables, like the counters and closed, are used on strand alone; links and pool tasks post
  // back to it instead of touching them.
  std::map<uint64_t, std::shared_ptr<WsLink>> links;
  std::map<uint64_t, std::shared_ptr<Fetch>> fetches;
  // Numbers are not reused, so a late command for an ended connection finds nothing rather than a
  // newer one.
  uint64_t next_link = 1;
  uint64_t next_fetch = 1;
  // Set by close_all on the strand; commands that run after it are refused in handle.
  bool closed = false;
  // Set from any thread when the plug-ins go: the HTTP pool's transfers see it at their next
  // progress call (curl makes one at least every second, however idle the connection), so none
  // is left waiting for an answer that never comes while the pools are being joined at exit.
  std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);

  void ws_connect(const Json& args, const std::string& owner, ChannelSink sink, Resolver resolve) {
    const Json& url = member(args, "url");
    if (!url.is_string()) return resolve(fail("missing text argument url"));
    auto channel = channel_of(member(args, "onMessage"));
    if (!channel) return resolve(fail("missing channel argument onMessage"));
    auto headers = headers_of(member(member(args, "config"), "headers"));
    if (!headers) return resolve(fail(headers.error()));
    auto u = ws::parse_url(url.get<std::string>());
    if (!u) return resolve(fail("invalid URL: " + u.error()));
    // A strand for each link lets connections proceed side by side while the steps of one stay in
    // order.
    auto link_strand = asio::make_strand(ex);
    std::shared_ptr<WsLink> link;
    if (u->tls)
      link = std::make_shared<WsSession<TlsWs>>(link_strand, std::move(sink), *channel, tls_context());
    else
      link = std::make_shared<WsSession<PlainWs>>(link_strand, std::move(sink), *channel);
    link->owner = owner;
    // Listed from the start, so that a reload also ends a connection still being opened.
    const uint64_t id = next_link++;
    links.emplace(id, link);
    std::weak_ptr<State> weak = weak_from_this();
    // Called from the link's strand, possibly after State has gone. It therefore holds State
    // weakly and posts the erase to the strand that owns the table, checking again when the task
    // runs.
    auto forget = [weak, id] {
      if (auto st = weak.lock())
        asio::post(st->strand, [weak, id] {
          if (auto live = weak.lock()) live->links.erase(id);
        });
    };
    link->start(
        std::move(*u), std::move(*headers),
        [id, resolve = std::move(resolve), forget](Result<void> r) {
          if (r) return resolve(OrderedJson(id));
          // After a failed open the link calls its ended callback as well, so the id is erased
          // twice, and the second time does nothing.
          forget();
          resolve(fail(r.error()));
        },
        forget);
  }

  void ws_send(const Json& args, Resolver resolve) {
    auto id = id_of(args, "id");
    if (!id) return resolve(fail(id.error()));
    auto it = links.find(*id);
    if (it == links.end()) return resolve(fail("no connection " + std::to_string(*id)));
    auto m = outgoing_of(member(args, "message"));
    if (!m) return resolve(fail(m.error()));
    it->second->send(std::move(*m), std::move(resolve));
  }

  // Answers with the request number at once, before there is any result. The page then collects
  // the head with fetch_send and the body with fetch_read_body, and a failed transfer is reported
  // by those calls, not by this one.
  void fetch(const Json& args, const std::string& owner, Resolver resolve) {
    auto spec = fetch_spec_of(args);
    if (!spec) return resolve(fail(spec.error()));
    const uint64_t rid = next_fetch++;
    auto f = std::make_shared<Fetch>();
    f->owner = owner;
    fetches.emplace(rid, f);
    std::weak_ptr<State> weak = weak_from_this();
    // The task takes its own copies of both flag pointers, so the references handed to perform
    // stay valid whatever happens to State and the table meanwhile.
    asio::post(http_pool(), [weak, rid, spec = std::move(*spec), cancelled = f->cancelled, ending = ending,
                             allowed = fetch_allowed]() mutable {
      // A task that was still queued when the plug-ins went ends here without opening a
      // connection.
      if (ending->load()) return;
      auto r = perform(std::move(spec), *cancelled, *ending, allowed);
      // Only a weak reference waits in the queue: a queue dropped at exit must not end the state.
      if (auto st = weak.lock())
        asio::post(st->strand, [weak, rid, r = std::move(r)]() mutable {
          if (auto live = weak.lock()) live->finished(rid, std::move(r));
        });
    });
    resolve(OrderedJson(rid));
  }

  void finished(uint64_t rid, Result<FetchOutcome> r) {
    auto it = fetches.find(rid);
    if (it == fetches.end()) return;  // cancelled or dropped meanwhile
    it->second->result = std::move(r);
    answer_waiting(rid);
  }

  // Answers what waits for a finished request; a failed one that has told its error, and one whose
  // body was read, go.
  void answer_waiting(uint64_t rid) {
    auto it = fetches.find(rid);
    // Runs when the outcome arrives and again when a call starts to wait, as either may come
    // first; it does nothing until both are there.
    if (it == fetches.end() || !it->second->result) return;
    auto f = it->second;
    if (f->waiting.empty()) return;
    auto waiting = std::move(f->waiting);
    f->waiting.clear();
    bool done = false;
    // The body is given out once. If a head call and two body calls wait, the first gets the
    // status and headers, the second the bytes, and the third "no request".
    for (auto& [wants_body, resolve] : waiting) {
      if (done) {
        resolve(fail("no request " + std::to_string(rid)));
      } else if (!*f->result) {
        resolve(fail(f->result->error()));
      } else if (!wants_body) {
        f->head_sent = true;
        resolve(head_of(**f->result, rid));
      } else {
        const std::string& body = (*f->result)->body;
        resolve(OrderedJson::binary(std::vector<std::uint8_t>(body.begin(), body.end())));
        done = true;
      }
    }
    // After a head alone the entry stays, since the body is still to be collected.
    if (done || !*f->result) fetches.erase(rid);
  }

  void fetch_wait(const Json& args, bool wants_body, Resolver resolve) {
    auto rid = id_of(args, "rid");
    if (!rid) return resolve(fail(rid.error()));
    auto it = fetches.find(*rid);
    if (it == fetches.end()) return resolve(fail("no request " + std::to_string(*rid)));
    it->second->waiting.emplace_back(wants_body, std::move(resolve));
    answer_waiting(*rid);
  }

  // Also answers null for an unknown number, so cancelling twice, or after the body has been read,
  // is no error.
  void fetch_drop(const Json& args, Resolver resolve) {
    auto rid = id_of(args, "rid");
    if (!rid) return resolve(fail(rid.error()));
    if (auto it = fetches.find(*rid); it != fetches.end()) cancel(it->second);
    fetches.erase(*rid);
    resolve(null_answer());
  }

  static void cancel(const std::shared_ptr<Fetch>& f) {
    // Just raises the flag; curl stops at its next progress call, and finished then finds no entry
    // because the callers erase it. The waiting calls are answered here, as nothing else would do
    // it afterwards.
    f->cancelled->store(true);
    for (auto& w : f->waiting) w.second(fail(std::string(kCancelled)));
    f->waiting.clear();
  }

  void drop_if(const std::function<bool(const std::string&)>& gone) {
    // abort only posts to the link's strand, and the link's own forget posts back, so the map does
    // not change under this loop.
    std::erase_if(links, [&](auto& e) {
      if (!gone(e.second->owner)) return false;
      e.second->abort();
      return true;
    });
    std::erase_if(fetches, [&](auto& e) {
      if (!gone(e.second->owner)) return false;
      cancel(e.second);
      return true;
    });
  }
};

std::optional<uint64_t> channel_of(const Json& v) {
  if (auto n = uint_of(v)) return n;
  if (!v.is_string()) return std::nullopt;
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  std::string_view s = v.get_ref<const std::string&>();
  // At least one and at most 15 digits: 999,999,999,999,999 fits easily into 64 bits, so the loop
  // below needs no overflow test. "__CHANNEL__:7" gives 7.
  if (!s.starts_with(kPrefix) || s.size() == kPrefix.size() || s.size() > kPrefix.size() + 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : s.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

NetPlugins::NetPlugins(asio::any_io_executor ex, std::function<bool(std::string_view)> fetch_allowed)
    : state_(std::make_shared<State>(std::move(ex), std::move(fetch_allowed))) {}

// Does not wait for running work. The task posted by close_all holds its own pointer to State,
// which can therefore outlive this object.
NetPlugins::~NetPlugins() { close_all(); }

// False means the plug-in belongs to someone else and the resolver has not been called. True means
// the answer comes through the resolver, and this includes the error for an unknown command.
bool NetPlugins::handle(std::string_view plugin, std::string_view command, const Json& args, const std::string& owner,
                        ChannelSink sink, Resolver resolve) {
  if (plugin != "websocket" && plugin != "http") return false;
  // The task runs later, when the caller's string views and references may be gone, so it takes
  // copies.
  asio::post(state_->strand, [st = state_, plugin = std::string(plugin), command = std::string(command), args,
                              owner, sink = std::move(sink), resolve = std::move(resolve)]() mutable {
    if (st->closed) return resolve(fail("the application is shutting down"));
    if (plugin == "websocket" && command == "connect") return st->ws_connect(args, owner, std::move(sink), std::move(resolve));
    if (plugin == "websocket" && command == "send") return st->ws_send(args, std::move(resolve));
    if (plugin == "http" && command == "fetch") return st->fetch(args, owner, std::move(resolve));
    if (plugin == "http" && command == "fetch_send") return st->fetch_wait(args, false, std::move(resolve));
    if (plugin == "http" && command == "fetch_read_body") return st->fetch_wait(args, true, std::move(resolve));
    if (plugin == "http" && (command == "fetch_cancel" || command == "fetch_cancel_body"))
      return st->fetch_drop(args, std::move(resolve));
    resolve(fail("plugin:" + plugin + "|" + command + " is not available"));
  });
  return true;
}

void NetPlugins::drop_others(const std::string& owner) {
  // Being posted, this runs behind commands already queued, so connections and fetches that those
  // start for other owners are ended too.
  asio::post(state_->strand, [st = state_, owner] { st->drop_if([&](const std::string& o) { return o != owner; }); });
}

void NetPlugins::close_all() {
  // Not through the strand alone: at exit the runtime may already have stopped running it, and a
  // transfer still blocked in curl would then hold up the joining of the HTTP pool for good.
  state_->ending->store(true);
  // The flag stops the transfers; aborting the links and answering calls that still wait is left
  // to this task, if the strand still runs.
  asio::post(state_->strand, [st = state_] {
    st->closed = true;
    st->drop_if([](const std::string&) { return true; });
  });
}

}  // namespace quillamar::shell
