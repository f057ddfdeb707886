#include "image_server.hpp"

#include <sodium.h>

#include <atomic>
#include <memory>
#include <algorithm>
#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/codec.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"

namespace quillamar {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

std::string random_path() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "/";
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// One connection: its socket and the timer that closes it when its request head is late.
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io), timer(io) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool reading = true;  // no complete request head yet
};

// One server: the acceptor, the open connections and the image; lives until its thread ends.
// Only its own thread touches it, other threads post to `io`.
struct OneShot : std::enable_shared_from_this<OneShot> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer deadline{io};
  std::chrono::milliseconds head_timeout = kImageServerHeadTimeout;
  std::string path;
  std::string media_type;
  std::string bytes;
  bool answered = false;
  std::list<std::shared_ptr<Connection>> open;  // oldest first

  void stop() {
    beast::error_code ec;
    acceptor.close(ec);
    deadline.cancel();
    for (const auto& c : open) {
      c->socket.close(ec);
      c->timer.cancel();
    }
    open.clear();
  }

  void accept() {
    auto self = shared_from_this();
    auto conn = std::make_shared<Connection>(io);
    acceptor.async_accept(conn->socket, [self, conn](beast::error_code ec) {
      if (ec) return;  // closed: the answer went out or the deadline passed
      if (self->open.size() >= kImageServerConnections) {
        // Full: the connection waiting longest for its request head makes room, so connections
        // that send nothing can never keep the browser's own request out.
        auto idle = std::find_if(self->open.begin(), self->open.end(), [](const auto& c) { return c->reading; });
        if (idle != self->open.end()) {
          self->drop(*idle);
        } else {
          beast::error_code ignored;
          conn->socket.close(ignored);  // every one is being answered already
          self->accept();
          return;
        }
      }
      self->open.push_back(conn);
      self->read(conn);
      self->accept();
    });
  }

  void read(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    conn->timer.expires_after(head_timeout);
    conn->timer.async_wait([self, conn](beast::error_code ec) {
      if (!ec && conn->reading) self->drop(conn);  // no complete request head in time
    });
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<bhttp::request<bhttp::empty_body>>();
    bhttp::async_read(conn->socket, *buffer, *req, [self, conn, buffer, req](beast::error_code ec, size_t) {
      conn->reading = false;
      conn->timer.cancel();
      if (ec) {
        self->drop(conn);
        return;
      }
      self->answer(conn, *req);
    });
  }

  void drop(const std::shared_ptr<Connection>& conn) {
    beast::error_code ec;
    conn->reading = false;
    conn->socket.close(ec);
    conn->timer.cancel();
    open.remove(conn);
  }

  void answer(std::shared_ptr<Connection> conn, const bhttp::request<bhttp::empty_body>& req) {
    auto self = shared_from_this();
    const bool head = req.method() == bhttp::verb::head;
    const bool found = !answered && (req.method() == bhttp::verb::get || head) && std::string_view(req.target()) == path;
    // Only a GET uses up the answer: a HEAD (a browser or a link checker probing first) is
    // answered the same headers and leaves the image for the GET that follows.
    const bool last = found && !head;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->keep_alive(false);
    res->set(bhttp::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Content-Security-Policy", "sandbox");
    if (found) {
      res->result(bhttp::status::ok);
      res->set(bhttp::field::content_type, media_type);
      if (head) {
        res->content_length(bytes.size());
      } else {
        answered = true;
        res->body() = std::move(bytes);
        res->prepare_payload();
        beast::error_code ignored;
        acceptor.close(ignored);  // one answer only; no further connection is accepted
      }
    } else {
      res->result(bhttp::status::not_found);
      res->set(bhttp::field::content_type, "text/plain");
      res->body() = "Not Found";
      res->prepare_payload();
    }
    bhttp::async_write(conn->socket, *res, [self, conn, res, last](beast::error_code, size_t) {
      beast::error_code ignored;
      conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
      self->drop(conn);
      if (last) self->stop();
    });
  }
};

}  // namespace

bool is_servable_image_type(std::string_view media_type) {
  for (unsigned char c : media_type) {
    if (c < 0x20 || c > 0x7E) return false;  // must stand in a header value as it is
  }
  std::string essence = ascii_lower(trim_unicode_ws(media_type.substr(0, media_type.find(';'))));
  static constexpr std::string_view kRaster[] = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                 "image/bmp", "image/avif", "image/x-icon", "image/vnd.microsoft.icon"};
  for (auto t : kRaster) {
    if (essence == t) return true;
  }
  return false;
}

struct ImageServers::Running {
  std::shared_ptr<OneShot> server;
  std::atomic<bool> done{false};
  std::jthread thread;
};

ImageServers::ImageServers() = default;
ImageServers::~ImageServers() { stop(); }

void ImageServers::reap_finished_locked() {
  running_.remove_if([](const std::unique_ptr<Running>& r) { return r->done.load(); });  // joins
}

size_t ImageServers::threads() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : running_) n += r->thread.joinable() ? 1 : 0;
  return n;
}

void ImageServers::stop() {
  std::list<std::unique_ptr<Running>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(running_);
  }
  for (auto& r : all) r->thread.request_stop();
  all.clear();  // joins each thread once its server has closed
}

Result<std::string> ImageServers::serve(std::string media_type, std::string bytes, std::chrono::milliseconds deadline) {
  if (sodium_init() < 0) return fail("Serveris: no random source");
  std::lock_guard lock(mu_);  // the setup below never blocks
  if (stopped_) return fail("Serveris: the application is shutting down");
  auto server = std::make_shared<OneShot>();
  beast::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  server->acceptor.open(where.protocol(), ec);
  if (!ec) server->acceptor.bind(where, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Serveris: " + ec.message());
  uint16_t port = server->acceptor.local_endpoint(ec).port();
  if (ec) return fail("Serveris: " + ec.message());
  server->path = random_path();
  server->media_type = std::move(media_type);
  server->bytes = std::move(bytes);
  server->deadline.expires_after(deadline);
  server->deadline.async_wait([s = server.get()](beast::error_code e) {
    if (!e) s->stop();
  });
  server->accept();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + server->path;

  reap_finished_locked();
  auto entry = std::make_unique<Running>();
  entry->server = server;
  Running* r = entry.get();
  try {
    r->thread = std::jthread([r](std::stop_token stop) {
      // A stop closes the server on its own thread; run() then ends with no work left.
      std::stop_callback on_stop(stop, [r] { asio::post(r->server->io, [s = r->server.get()] { s->stop(); }); });
      r->server->io.run();
      r->done = true;
    });
  } catch (const std::system_error& e) {
    server->stop();
    server->io.run();  // the cancelled handlers run and let go of the server
    return fail(std::string("Serveris: ") + e.what());
  }
  running_.push_back(std::move(entry));
  return url;
}

ImageServers& image_servers() {
  static ImageServers owner;
  return owner;
}

Result<std::string> serve_image_once(std::string media_type, std::string bytes, std::chrono::milliseconds deadline) {
  return image_servers().serve(std::move(media_type), std::move(bytes), deadline);
}

boost::asio::awaitable<CommandResult> cmd_open_image_in_browser(Invocation inv) {
  auto data_url = args::text(inv, "dataUrl");
  if (!data_url) co_return fail(data_url.error());
  auto parsed = parse_data_url(*data_url);
  if (!parsed) co_return fail(parsed.error());
  auto& [media_type, bytes] = *parsed;
  if (!is_servable_image_type(media_type)) co_return fail("Nepalaikomas paveikslėlio tipas: " + media_type);
  data_url->clear();
  auto url = serve_image_once(std::move(media_type), std::move(bytes));
  if (!url) co_return fail(url.error());
  if (!inv.app) co_return fail("Nepavyko atidaryti: no application handle");
  if (auto opened = inv.app->open_url(*url); !opened) co_return fail("Nepavyko atidaryti: " + opened.error());
  co_return Json(nullptr);
}

}  // namespace quillamar
