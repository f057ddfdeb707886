#pragma once
// DTLS 1.2 for DTLS-SRTP (RFC 5764) on OpenSSL, with no socket inside: datagrams come in through
// receive() and leave through the send callback, one DTLS datagram per call. The caller drives the
// retransmission timer: after every call, timeout() says how long until handle_timeout() is due.
//
// Not thread-safe: every call on one transport comes from the same strand.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace rtc::dtls {

// A self-signed ECDSA P-256 certificate and its key. Each connection normally gets a fresh one.
class Certificate {
 public:
  static std::expected<std::shared_ptr<const Certificate>, std::string> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // SHA-256 over the DER form, as the fingerprint attribute writes it: "AB:CD:…" (RFC 8122 §5).
  const std::string& fingerprint() const { return fingerprint_; }
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

 private:
  Certificate(X509* x509, EVP_PKEY* key, std::string fingerprint)
      : x509_(x509), key_(key), fingerprint_(std::move(fingerprint)) {}
  X509* x509_;
  EVP_PKEY* key_;
  std::string fingerprint_;
};

// The SHA-256 fingerprint of a DER certificate in "AB:CD:…" form.
std::string sha256_fingerprint(X509* cert);

// Which side sends the ClientHello: the "active" end of the setup attribute is the client.
enum class Role { client, server };

// The use_srtp protection profiles offered and accepted (RFC 5764 §4.1.2, RFC 7714 §14.2).
enum class SrtpProfile { aead_aes_128_gcm, aes128_cm_sha1_80 };

const char* profile_name(SrtpProfile p);

// The SRTP master keys and salts for both directions, exported from the handshake.
struct SrtpKeys {
  SrtpProfile profile;
  std::vector<std::uint8_t> client_key, client_salt, server_key, server_salt;
};

enum class State { idle, connecting, connected, failed, closed };

const char* state_name(State s);

// The output BIO's write: queues one datagram on its transport.
int dtls_out_write(BIO* bio, const char* data, int len);

class DtlsTransport {
 public:
  using SendFn = std::function<void(std::span<const std::uint8_t>)>;
  using StateFn = std::function<void(State)>;

  struct Options {
    // First retransmission wait; it doubles on each expiry up to max_retransmit
    // (RFC 6347 §4.2.4.1 suggests 1 s to start and 60 s as the ceiling).
    std::chrono::milliseconds initial_retransmit{1000};
    std::chrono::milliseconds max_retransmit{60000};
    // Largest datagram handed to the send callback, leaving room for IP, UDP and a TURN wrapper.
    int mtu = 1200;
    // The use_srtp profiles offered (as client) or accepted (as server), most preferred first.
    std::vector<SrtpProfile> srtp_profiles{SrtpProfile::aead_aes_128_gcm, SrtpProfile::aes128_cm_sha1_80};
  };

  // A transport with its own freshly generated certificate.
  static std::expected<std::unique_ptr<DtlsTransport>, std::string> create(SendFn send);
  static std::expected<std::unique_ptr<DtlsTransport>, std::string> create(
      SendFn send, std::shared_ptr<const Certificate> cert, Options options);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  const std::string& local_fingerprint() const { return cert_->fingerprint(); }

  void on_state(StateFn f) { on_state_ = std::move(f); }

  // Begins the handshake once the role and the peer's fingerprint are known from the descriptions.
  // The fingerprint is compared without regard to case. The client sends its first flight now;
  // datagrams that arrived before start() are processed here.
  void start(Role role, std::string remote_fingerprint);

  // One datagram that the demultiplexer classed as DTLS.
  void receive(std::span<const std::uint8_t> datagram);

  // Time until handle_timeout() is due, or nothing when no retransmission is pending.
  std::optional<std::chrono::milliseconds> timeout() const;
  // Retransmits the last flight if its timer has run out; harmless to call early.
  void handle_timeout();

  // Sends close_notify if the handshake finished, then stops taking datagrams.
  void close();

  State state() const { return state_; }
  // Why the transport failed, empty otherwise.
  const std::string& error() const { return error_; }
  // The negotiated keys, present once connected.
  const std::optional<SrtpKeys>& keys() const { return keys_; }
  std::optional<Role> role() const { return role_; }

 private:
  DtlsTransport(SendFn send, std::shared_ptr<const Certificate> cert, Options options);
  std::optional<std::string> init();
  void advance();
  void process_records();
  void flush();
  void fail(std::string why);
  void set_state(State s);
  std::optional<std::string> export_keys();

  int verify_peer(X509_STORE_CTX* store);
  static unsigned int timer_cb(SSL* ssl, unsigned int previous_us);
  friend int dtls_out_write(BIO* bio, const char* data, int len);

  SendFn send_;
  StateFn on_state_;
  std::shared_ptr<const Certificate> cert_;
  Options options_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;  // owned by ssl_
  State state_ = State::idle;
  std::optional<Role> role_;
  std::string remote_fingerprint_;
  bool fingerprint_mismatch_ = false;
  std::string error_;
  std::optional<SrtpKeys> keys_;
  std::deque<std::vector<std::uint8_t>> early_;  // datagrams that came before start()
  std::deque<std::vector<std::uint8_t>> out_;    // datagrams written during one OpenSSL call
};

}  // namespace rtc::dtls
