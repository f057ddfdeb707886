/*
 * Seals and opens small byte strings with one key that is found or made on first use and then kept
 * in KeyState. protect and unprotect both start at user_key, which tries the keyring, then the key
 * file, and creates a key only when neither yields one. The sealed form is magic, nonce,
 * ciphertext and tag, in that order, and both functions must agree on it. Failures come back as
 * error strings, never as exceptions thrown by this code itself.
 */
#include "secret_store/secret_store.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quillamar::secret_store {
namespace fs = std::filesystem;
namespace {

std::unexpected<std::string> fail(std::string s) { return std::unexpected(std::move(s)); }

// The sealed form is 4 + 12 + 16 = 32 bytes longer than the plain text, and changing a length or
// the tag makes values already stored unreadable.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr std::string_view kMagic = "QSS1";  // format tag of the sealed form
// Authenticated along with the data but not stored in the sealed form; unprotect must supply the
// same bytes or the tag check fails.
constexpr std::string_view kAad = "com.quillamar.app/secret";

// The system random source directly: no per-thread generator state in the crypto library.
bool random_bytes(std::string& out) {
  size_t got = 0;
  while (got < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it already has.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}


const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.quillamar.app.SecretKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Only a keyring that is already running counts: asking the bus whether the name has an owner
// never starts one, and a missing session bus means there is none.
bool secret_service_running() {
  const char* forced = std::getenv("QUILLAMAR_SECRET_STORE");
  // Checked before the bus is touched, so a forced file back end makes no D-Bus call here.
  if (forced != nullptr && std::string_view(forced) == "file") return false;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return false;
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (conn == nullptr) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
      &err);
  bool owned = false;
  if (reply != nullptr) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  // g_bus_get_sync hands out a reference to a shared connection; this gives back only our
  // reference and does not close it for other users.
  g_object_unref(conn);
  return owned;
}

// The keyring entry is stored as a C string, which raw key bytes could cut short at a zero; 32
// bytes become 64 digits. The unsigned char keeps bytes above 127 from giving a negative index.
std::string to_hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Accepts only what to_hex writes: an odd length, an upper-case digit or any other character gives
// nullopt.
std::optional<std::string> from_hex(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

// An error, a missing entry and a malformed key all give nullopt, and user_key then goes on to the
// key file.
std::optional<std::string> keyring_lookup() {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(key_schema(), nullptr, &err, "purpose", "session-token", nullptr);
  if (err) g_error_free(err);
  if (pw == nullptr) return std::nullopt;
  auto key = from_hex(pw);
  secret_password_free(pw);
  if (!key || key->size() != kKeyLen) return std::nullopt;
  return key;
}

bool keyring_store(const std::string& key) {
  GError* err = nullptr;
  std::string hex = to_hex(key);
  // The schema and the purpose attribute must match those in keyring_lookup, or the stored key
  // would not be found again.
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quillamar session key",
                                           hex.c_str(), nullptr, &err, "purpose", "session-token", nullptr);
  if (err) g_error_free(err);
  return ok;
}

fs::path key_file() { return known_folders::app_local() / "secret.key"; }

std::optional<std::string> file_lookup() {
  int fd = ::open(key_file().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // One byte more than a key, so that an overlong file reads as 33 bytes and is rejected instead
  // of being cut to a valid length.
  char buf[kKeyLen + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyLen)) return std::nullopt;
  return std::string(buf, kKeyLen);
}

// Publishes a fresh key with link(2), which refuses to replace an existing file: when another
// process got there first, its key is the one in effect.
std::expected<std::string, std::string> file_store(const std::string& key) {
  fs::path dir = key_file().parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  ::chmod(dir.c_str(), 0700);
  // The process id keeps two processes from writing the same temporary file; the unlink clears a
  // leftover that would make O_EXCL fail.
  std::string tmp = key_file().string() + ".new." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  // The bytes are flushed before the link, so the final name does not appear ahead of a completely
  // written key.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  int linked = ok ? ::link(tmp.c_str(), key_file().c_str()) : -1;
  // Saved at once, because file_lookup and unlink below may change errno.
  int e = errno;
  if (linked != 0 && ok && e == EEXIST) {
    if (auto existing = file_lookup()) {
      ::unlink(tmp.c_str());
      return *existing;
    }
    // A damaged key protects nothing any more: replace it.
    linked = ::rename(tmp.c_str(), key_file().c_str());
    e = errno;
  }
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  return fail(std::strerror(e));
}

// mu guards both other fields. key stays empty until a lookup or store has succeeded, so a failed
// attempt is tried again on the next call.
struct KeyState {
  std::mutex mu;
  std::optional<std::string> key;
  std::string backend;
};
KeyState& state() {
  static KeyState s;
  return s;
}

std::expected<std::string, std::string> user_key() {
  auto& s = state();
  // Held through the whole search, so threads that arrive together on first use wait and get the
  // same key instead of each making one.
  std::lock_guard lk(s.mu);
  if (s.key) return *s.key;
  const bool keyring = secret_service_running();
  std::optional<std::string> key;
  // The file is read even when a keyring is running, so a key that was once placed in the file
  // stays in use. A new key is made only after both lookups fail.
  if (keyring && (key = keyring_lookup())) s.backend = "secret-service";
  else if ((key = file_lookup())) s.backend = "file";
  else {
    std::string fresh(kKeyLen, '\0');
    if (!random_bytes(fresh)) return fail("no random key");
    if (keyring && keyring_store(fresh)) {
      s.backend = "secret-service";
    } else {
      auto stored = file_store(fresh);
      if (!stored) return fail("secret key file: " + stored.error());
      s.backend = "file";
      // file_store may return another process's key in place of ours; sealing with our own would
      // produce values that no later run could open.
      fresh = std::move(*stored);
    }
    key = std::move(fresh);
  }
  s.key = key;
  return *key;
}

// The crypto library's one-time set-up leaves per-thread error state on the thread that runs it;
// on a runtime worker that state lives until exit. A short-lived thread runs it instead.
void init_crypto_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The join makes call_once return only after the set-up is complete, so callers can use the
    // library straight away.
    std::thread([] {
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
      EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
      EVP_CIPHER_free(c);
    }).join();
  });
}

struct CipherCtx {
  // The comma operator runs the set-up before the context is created. p may be null, which protect
  // and unprotect check first in their call chains.
  CipherCtx() : p((init_crypto_once(), EVP_CIPHER_CTX_new())) {}
  CipherCtx(const CipherCtx&) = delete;  // a copy would free the context twice
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  EVP_CIPHER_CTX* p;
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::expected<std::string, std::string> protect(std::string_view plain) {
  auto key = user_key();
  if (!key) return fail(key.error());
  std::string nonce(kNonceLen, '\0');
  if (!random_bytes(nonce)) return fail("no random nonce");
  CipherCtx ctx;
  std::string out(kMagic);
  out += nonce;
  std::string ct(plain.size(), '\0');
  int len = 0, fin = 0;
  unsigned char tag[kTagLen];
  // The order is fixed: key and nonce, then the associated data with a null output, then the text,
  // then the final step, and only then the tag. The chain stops at the first call that fails. GCM
  // adds no padding, so ct has exactly the length of plain.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, u8(*key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.p, nullptr, &len, u8(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(ct.data()), &len, u8(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(ct.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1)
    return fail("encryption failed");
  out += ct;
  out.append(reinterpret_cast<const char*>(tag), kTagLen);
  return out;
}

std::expected<std::string, std::string> unprotect(std::string_view sealed) {
  // The shortest valid form is 32 bytes, which is an empty secret; the check also keeps the substr
  // arithmetic below from wrapping around.
  if (sealed.size() < kMagic.size() + kNonceLen + kTagLen || sealed.substr(0, kMagic.size()) != kMagic)
    return fail("not a protected value");
  auto key = user_key();
  if (!key) return fail(key.error());
  std::string_view nonce = sealed.substr(kMagic.size(), kNonceLen);
  // What lies between nonce and tag: a sealed value of 37 bytes holds 37 - 4 - 12 - 16 = 5 bytes
  // of ciphertext.
  std::string_view ct = sealed.substr(kMagic.size() + kNonceLen, sealed.size() - kMagic.size() - kNonceLen - kTagLen);
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  CipherCtx ctx;
  std::string plain(ct.size(), '\0');
  int len = 0, fin = 0;
  // The tag is compared only in the final call, so plain is unverified until then and is returned
  // only when the whole chain succeeds.
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, u8(*key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &len, u8(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(plain.data()), &len, u8(ct),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1)
    return fail("the value does not unprotect for this user");
  return plain;
}

std::string key_backend() {
  (void)user_key();
  // Taken after user_key has released the same mutex, which is not recursive. The call above fills
  // in backend if no key was found yet.
  std::lock_guard lk(state().mu);
  return state().backend;
}

}  // namespace quillamar::secret_store
