#include "dtls/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace rtc::dtls {

namespace {

// RFC 5764 §4.2: the exporter label for the SRTP master keys.
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
// Forward-secret AEAD suites only; RSA ones stay so a peer with an RSA certificate can still serve.
constexpr char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Datagrams that may arrive before the descriptions settle the role (a peer that is quicker to
// start than our answer is to be applied); more than a first flight is not worth holding.
constexpr std::size_t kMaxEarly = 16;

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::string with_detail(std::string what) {
  std::string detail = openssl_errors();
  if (!detail.empty()) what += " (" + detail + ")";
  return what;
}

// "sha-256 ab:cd" or "AB:CD" → "AB:CD".
std::string normalise_fingerprint(std::string f) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  f.erase(f.begin(), std::find_if(f.begin(), f.end(), not_space));
  f.erase(std::find_if(f.rbegin(), f.rend(), not_space).base(), f.end());
  if (auto sp = f.find_last_of(" \t"); sp != std::string::npos) f = f.substr(sp + 1);
  for (auto& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return f;
}

long out_ctrl(BIO*, int cmd, long, void*) {
  // The handshake flushes after each flight; there is nothing buffered to push.
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int out_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* out_method() {
  // A write-only sink that keeps each write as its own datagram (OpenSSL packs a flight's records
  // up to the MTU and writes each packed datagram at once): a memory BIO would run them together
  // and lose the boundaries DTLS relies on (RFC 6347 §4.1.1).
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc dtls datagram out");
    BIO_meth_set_write(m, dtls_out_write);
    BIO_meth_set_ctrl(m, out_ctrl);
    BIO_meth_set_create(m, out_create);
    return m;
  }();
  return method;
}

}  // namespace

int dtls_out_write(BIO* bio, const char* data, int len) {
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (t == nullptr || len < 0) return -1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  t->out_.emplace_back(p, p + len);
  return len;
}

std::string sha256_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned int i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::expected<std::shared_ptr<const Certificate>, std::string> Certificate::generate() {
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return std::unexpected(with_detail("cannot generate a P-256 key"));
  X509* x = X509_new();
  auto cleanup = [&] {
    X509_free(x);
    EVP_PKEY_free(key);
  };
  if (x == nullptr) {
    EVP_PKEY_free(key);
    return std::unexpected(with_detail("cannot allocate a certificate"));
  }
  // A random serial, so two certificates from this host never look like reissues of one another.
  unsigned char serial[8];
  bool ok = RAND_bytes(serial, sizeof serial) == 1;
  serial[0] &= 0x7f;
  BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
  ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_set_version(x, 2) == 1 &&
       // Back-dated a day so a peer whose clock runs behind still finds it valid.
       X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr &&
       X509_set_pubkey(x, key) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("quillamar"), -1, -1, 0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) {
    cleanup();
    return std::unexpected(with_detail("cannot build the self-signed certificate"));
  }
  std::string fp = sha256_fingerprint(x);
  if (fp.empty()) {
    cleanup();
    return std::unexpected(with_detail("cannot take the certificate's fingerprint"));
  }
  return std::shared_ptr<const Certificate>(new Certificate(x, key, std::move(fp)));
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

const char* profile_name(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::aead_aes_128_gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::aes128_cm_sha1_80: return "SRTP_AES128_CM_SHA1_80";
  }
  return "?";
}

const char* state_name(State s) {
  switch (s) {
    case State::idle: return "idle";
    case State::connecting: return "connecting";
    case State::connected: return "connected";
    case State::failed: return "failed";
    case State::closed: return "closed";
  }
  return "?";
}

std::expected<std::unique_ptr<DtlsTransport>, std::string> DtlsTransport::create(SendFn send) {
  auto cert = Certificate::generate();
  if (!cert) return std::unexpected(cert.error());
  return create(std::move(send), std::move(*cert), Options{});
}

std::expected<std::unique_ptr<DtlsTransport>, std::string> DtlsTransport::create(
    SendFn send, std::shared_ptr<const Certificate> cert, Options options) {
  if (!cert) return std::unexpected(std::string("no certificate"));
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(std::move(send), std::move(cert), options));
  if (auto err = t->init()) return std::unexpected(*err);
  return t;
}

DtlsTransport::DtlsTransport(SendFn send, std::shared_ptr<const Certificate> cert, Options options)
    : send_(std::move(send)), cert_(std::move(cert)), options_(options) {}

DtlsTransport::~DtlsTransport() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

std::optional<std::string> DtlsTransport::init() {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(DTLS_method());
  if (ctx_ == nullptr) return with_detail("cannot create the DTLS context");
  // RFC 5764 §4.1.2 and RFC 7714 §14.2 name the profiles; the list is in order of preference.
  std::string profiles;
  for (SrtpProfile p : options_.srtp_profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles += profile_name(p);
  }
  if (profiles.empty()) return std::string("no SRTP protection profile to offer");
  // DTLS 1.0 is deprecated for WebRTC (RFC 8827 §6.5); everyone offers 1.2.
  bool ok = SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx_, cert_->x509()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_, cert_->key()) == 1 && SSL_CTX_check_private_key(ctx_) == 1 &&
            SSL_CTX_set_cipher_list(ctx_, kCiphers) == 1 &&
            SSL_CTX_set1_groups_list(ctx_, "X25519:P-256:P-384") == 1 &&
            // The one call in OpenSSL that answers 0 for success.
            SSL_CTX_set_tlsext_use_srtp(ctx_, profiles.c_str()) == 0;
  if (!ok) return with_detail("cannot configure the DTLS context");
  // Both ends present self-signed certificates; trust comes from the fingerprint in the signalled
  // description (RFC 8122 §5), so the chain check is replaced by a fingerprint comparison, and the
  // server asks for the client's certificate too.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(
      ctx_,
      [](X509_STORE_CTX* store, void* arg) -> int {
        return static_cast<DtlsTransport*>(arg)->verify_peer(store);
      },
      this);
  // Memory BIOs carry no path-MTU knowledge: the MTU is ours to set. Each connection has a fresh
  // certificate, so a session is never resumed and a ticket would be wasted bytes.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return with_detail("cannot create the DTLS session");
  SSL_set_app_data(ssl_, this);
  in_ = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(out_method());
  if (in_ == nullptr || out == nullptr) {
    BIO_free(in_);
    BIO_free(out);
    in_ = nullptr;
    return with_detail("cannot create the DTLS BIOs");
  }
  // An empty input BIO means "wait for the next datagram", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_data(out, this);
  SSL_set_bio(ssl_, in_, out);
  DTLS_set_link_mtu(ssl_, options_.mtu);
  SSL_set_mtu(ssl_, options_.mtu);
  DTLS_set_timer_cb(ssl_, &DtlsTransport::timer_cb);
  return std::nullopt;
}

int DtlsTransport::verify_peer(X509_STORE_CTX* store) {
  X509* peer = X509_STORE_CTX_get0_cert(store);
  const std::string got = peer != nullptr ? sha256_fingerprint(peer) : std::string{};
  if (got.empty() || got != remote_fingerprint_) {
    fingerprint_mismatch_ = true;
    error_ = "the peer's certificate fingerprint " + (got.empty() ? std::string("(none)") : got) +
             " does not match the remote description's " + remote_fingerprint_;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

unsigned int DtlsTransport::timer_cb(SSL* ssl, unsigned int previous_us) {
  const auto* t = static_cast<const DtlsTransport*>(SSL_get_app_data(ssl));
  const auto initial = static_cast<unsigned long long>(t->options_.initial_retransmit.count()) * 1000;
  const auto ceiling = static_cast<unsigned long long>(t->options_.max_retransmit.count()) * 1000;
  // RFC 6347 §4.2.4.1: double the wait on each expiry, up to the ceiling.
  const unsigned long long next = previous_us == 0 ? initial : std::min(2ULL * previous_us, ceiling);
  return static_cast<unsigned int>(std::max(1ULL, next));
}

void DtlsTransport::start(Role role, std::string remote_fingerprint) {
  if (state_ != State::idle) return;
  role_ = role;
  remote_fingerprint_ = normalise_fingerprint(std::move(remote_fingerprint));
  if (remote_fingerprint_.empty()) {
    fail("no remote fingerprint to check the peer's certificate against");
    early_.clear();
    return;
  }
  if (role == Role::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  set_state(State::connecting);
  if (role == Role::client) advance();
  auto early = std::move(early_);
  early_.clear();
  for (const auto& d : early) receive(d);
}

void DtlsTransport::receive(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return;
  if (state_ == State::idle) {
    if (early_.size() < kMaxEarly) early_.emplace_back(datagram.begin(), datagram.end());
    return;
  }
  if (state_ != State::connecting && state_ != State::connected) return;
  // The input BIO holds one datagram at a time, so a malformed one never runs into the next.
  (void)BIO_reset(in_);
  if (BIO_write(in_, datagram.data(), static_cast<int>(datagram.size())) != static_cast<int>(datagram.size())) {
    (void)BIO_reset(in_);
    return;
  }
  if (state_ == State::connecting)
    advance();
  else
    process_records();
  (void)BIO_reset(in_);
}

void DtlsTransport::advance() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    if (auto err = export_keys()) {
      fail(*err);
      return;
    }
    flush();
    set_state(State::connected);
    // Records that came in the same datagram as the last handshake message (an alert, say).
    process_records();
    return;
  }
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    flush();
    return;
  }
  if (fingerprint_mismatch_) {
    ERR_clear_error();
    fail(error_);
  } else {
    fail(with_detail("the DTLS handshake failed"));
  }
}

void DtlsTransport::process_records() {
  // Application data has no use on this transport; reading drives alerts (close_notify) and the
  // retransmission of our last flight when the peer repeats its own (RFC 6347 §4.2.4).
  std::uint8_t buf[2048];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) continue;
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) {
      flush();
      set_state(State::closed);
      return;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      flush();
      return;
    }
    fail(with_detail("the DTLS session ended"));
    return;
  }
}

std::optional<std::chrono::milliseconds> DtlsTransport::timeout() const {
  if (state_ != State::connecting && state_ != State::connected) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  // Rounded up: waking early would only find the timer not yet expired.
  const auto us = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  return std::chrono::ceil<std::chrono::milliseconds>(us);
}

void DtlsTransport::handle_timeout() {
  if (state_ != State::connecting && state_ != State::connected) return;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    // Too many retransmissions without an answer.
    fail(with_detail("the DTLS handshake timed out"));
    return;
  }
  flush();
}

void DtlsTransport::close() {
  if (state_ == State::closed || state_ == State::failed) return;
  if (state_ == State::connected) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);  // sends close_notify; the peer's answer is not awaited
    ERR_clear_error();
    flush();
  }
  early_.clear();
  set_state(State::closed);
}

std::optional<std::string> DtlsTransport::export_keys() {
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  if (p == nullptr) return std::string("the peer agreed to no SRTP protection profile (use_srtp)");
  SrtpKeys keys;
  std::size_t salt_len = 0;
  if (p->id == SRTP_AEAD_AES_128_GCM) {
    keys.profile = SrtpProfile::aead_aes_128_gcm;
    salt_len = 12;  // RFC 7714 §12
  } else if (p->id == SRTP_AES128_CM_SHA1_80) {
    keys.profile = SrtpProfile::aes128_cm_sha1_80;
    salt_len = 14;  // RFC 3711 §8.2
  } else {
    return std::string("the peer chose an SRTP profile not offered: ") + p->name;
  }
  constexpr std::size_t key_len = 16;
  // RFC 5764 §4.2: client key, server key, client salt, server salt, in that order.
  std::vector<std::uint8_t> m(2 * (key_len + salt_len));
  ERR_clear_error();
  if (SSL_export_keying_material(ssl_, m.data(), m.size(), kExporterLabel, sizeof kExporterLabel - 1, nullptr,
                                 0, 0) != 1) {
    OPENSSL_cleanse(m.data(), m.size());
    return with_detail("cannot export the SRTP keying material");
  }
  auto at = m.begin();
  keys.client_key.assign(at, at + key_len);
  at += key_len;
  keys.server_key.assign(at, at + key_len);
  at += key_len;
  keys.client_salt.assign(at, at + salt_len);
  at += salt_len;
  keys.server_salt.assign(at, at + salt_len);
  OPENSSL_cleanse(m.data(), m.size());
  keys_ = std::move(keys);
  return std::nullopt;
}

void DtlsTransport::flush() {
  // Sent after OpenSSL has returned, so a callback that answers at once finds the session settled.
  auto out = std::move(out_);
  out_.clear();
  if (!send_) return;
  for (const auto& d : out) send_(d);
}

void DtlsTransport::fail(std::string why) {
  ERR_clear_error();
  flush();  // the alert, if OpenSSL wrote one
  error_ = std::move(why);
  if (keys_) {
    for (auto* v : {&keys_->client_key, &keys_->client_salt, &keys_->server_key, &keys_->server_salt})
      OPENSSL_cleanse(v->data(), v->size());
    keys_.reset();
  }
  set_state(State::failed);
}

void DtlsTransport::set_state(State s) {
  if (state_ == s) return;
  state_ = s;
  if (on_state_) on_state_(s);
}

}  // namespace rtc::dtls
