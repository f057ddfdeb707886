// The websocket client: URL reading, and wss against a TLS server of the test's own whose
// certificate the system trust store is made to hold (SSL_CERT_FILE): the host name is checked,
// the name goes out as SNI, and the bearer token rides in the upgrade request only.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/runtime.hpp"
#include "base/websocket.hpp"

namespace quillamar::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

TEST(WebsocketUrl, ReadsWsAndWssAndRefusesTheRest) {
  const struct {
    const char* url;
    const char* want;  // "tls host port target" or "error: …"
  } cases[] = {
      {"ws://127.0.0.1:8766", "0 127.0.0.1 8766 /"},
      {"ws://example.lt", "0 example.lt 80 /"},
      {"WSS://example.lt/signal?x=1#frag", "1 example.lt 443 /signal?x=1"},
      {"wss://[::1]:9/", "1 ::1 9 /"},
      {"ws://h?q", "0 h 80 /?q"},
      {"http://127.0.0.1:8766", "error: invalid URL: the scheme is not ws or wss"},
      {"", "error: invalid URL: the scheme is not ws or wss"},
      {"ws://", "error: invalid URL: no host"},
      {"ws://h:0", "error: invalid URL: bad port"},
      {"ws://h:65536", "error: invalid URL: bad port"},
      {"ws://h:8a", "error: invalid URL: bad port"},
      {"ws://a@h", "error: invalid URL: user information is not supported"},
      {" ws://h", "error: invalid URL: the scheme is not ws or wss"},
      {"ws://h /x", "error: invalid URL: white space or a control character"},
      {"ws://[::1", "error: invalid URL: unclosed IPv6 literal"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.url);
    std::string got = u ? std::to_string(u->tls) + " " + u->host + " " + std::to_string(u->port) + " " + u->target
                        : "error: " + u.error();
    EXPECT_EQ(got, c.want) << c.url;
  }
}

// A self-signed certificate for the DNS name "localhost" only.
struct Credentials {
  std::string cert_pem, key_pem;
};
Credentials make_credentials() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, n);
    BIO_free(b);
    return s;
  };
  Credentials c{to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
                to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// One TLS websocket server on loopback: answers each text message with "echo:" and the text, and
// notes the server name and Authorization header of each upgrade.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(const Credentials& c) : ctx_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain(asio::buffer(c.cert_pem));
    ctx_.use_private_key(asio::buffer(c.key_pem), asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsEchoServer() {
    // A blocking accept does not end when the acceptor closes; shutting the listening socket down
    // wakes it (Linux).
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string sni, authorization;

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(s), ctx_);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      sni = name ? name : "";
      beast::http::request<beast::http::string_body> req;
      beast::flat_buffer buf;
      beast::http::read(ws.next_layer(), buf, req, ec);
      if (ec) continue;
      authorization = std::string(req[beast::http::field::authorization]);
      ws.accept(req, ec);
      if (ec) continue;
      for (;;) {
        beast::flat_buffer msg;
        ws.read(msg, ec);
        if (ec) break;
        ws.text(true);
        ws.write(asio::buffer("echo:" + beast::buffers_to_string(msg.data())), ec);
        if (ec) break;
      }
    }
  }
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

asio::awaitable<std::string> round_trip(std::string url, std::optional<std::string> token) {
  ConnectOptions opt;
  opt.bearer_token = token;
  auto c = co_await connect(runtime_executor(), url, opt);
  if (!c) co_return "error: " + c.error();
  auto halves = split(*c);
  auto sent = co_await halves.writer.send_text("hi");
  if (!sent) co_return "send error: " + sent.error();
  Item item = co_await halves.reader.next();
  halves.writer.close_transport();
  co_return item.data;
}

std::string run(std::string url, std::optional<std::string> token = std::nullopt) {
  return asio::co_spawn(runtime_executor(), round_trip(url, token), asio::use_future).get();
}

TEST(WebsocketTls, VerifiesTheHostNameSendsSniAndCarriesTheToken) {
  Credentials creds = make_credentials();
  auto dir = std::filesystem::temp_directory_path() / ("ws_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "roots.pem") << creds.cert_pem;
  // The trust store is read once, at the first wss connection of the process.
  ::setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
  TlsEchoServer server(creds);
  std::string port = std::to_string(server.port());

  EXPECT_EQ(run("wss://localhost:" + port + "/sig", "tok-123"), "echo:hi");
  EXPECT_EQ(server.sni, "localhost");
  EXPECT_EQ(server.authorization, "Bearer tok-123");

  // The same server by address: the certificate names only "localhost".
  std::string by_ip = run("wss://127.0.0.1:" + port + "/sig");
  EXPECT_TRUE(by_ip.starts_with("error: TLS: ")) << by_ip;
  // Plain ws to a TLS server fails at the handshake, not later.
  std::string plain = run("ws://localhost:" + port + "/sig");
  EXPECT_TRUE(plain.starts_with("error: handshake: ")) << plain;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillamar::ws
