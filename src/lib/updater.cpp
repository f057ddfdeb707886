/*
 * Finds the latest release, downloads and verifies its installer, starts it, and restarts the
 * application. The manifest commands choose a server address and fetch its JSON asynchronously,
 * while the install command runs synchronously through download, signature check and start. The
 * file is written to a private folder, and nothing is run from it until its minisign signature
 * matches the current public key. Programs that outlive the call are started through one launcher,
 * and a shared reaper collects their exit status so that they do not remain as zombies. The key
 * and the reaper's list are shared state, each behind its own mutex.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app_state/runtime_config.hpp"
#include "known_folders/known_folders.hpp"
#include "api_body.hpp"
#include "base/codec.hpp"
#include "base/fs_atomic.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

// POSIX leaves this declaration to the program; the spawned children receive our environment
// through it.
extern char** environ;

namespace quillamar {
namespace {

namespace fs = std::filesystem;

// Built-in key; the release process replaces it (or the application context installs its own).
constexpr std::string_view kDefaultPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzRGMDJFMzY3MTg2MEE0QQpSV1JLQ29aeE5pN3dOR2hOR3pIaE5h"
    "T0lZMDE2ZzlYVis3dWdrOUNhRWZlbktOeURxdjMxaWNITQo=";

std::mutex key_mutex;
// Callers must hold key_mutex while they use the returned reference. The static is built on first
// use, so no other static's initialisation can find it unconstructed.
std::string& key_slot() {
  static std::string key(kDefaultPublicKey);
  return key;
}

constexpr std::string_view kBadSignature = "Atnaujinimo parašas negalioja: ";

std::string status_text(long status) {
  auto phrase = http::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

// The lines of a text file without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the given text, which must outlive them. A final line end adds no empty
  // line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The key id only tells which key made a signature; the check itself uses the 32 bytes of pk.
struct PublicKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
};

// Base64 is undone twice: once for the whole key file, then for its second line. That line holds
// 42 bytes: the two letters "Ed", an 8-byte key id and the 32-byte Ed25519 key.
Result<PublicKey> decode_public_key(std::string_view key_b64) {
  auto file = base64_decode(trim_unicode_ws(key_b64));
  if (!file) return fail("public key: " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 2) return fail("public key: expected a comment line and a key line");
  auto raw = base64_decode(trim_unicode_ws(lines[1]));
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return fail("public key: not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, crypto_sign_PUBLICKEYBYTES, key.pk.begin());
  return key;
}

// BLAKE2b-512 of a file, read in chunks.
Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the installer");
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and sets the stream's fail state, yet its bytes still
  // count, so gcount is hashed and not the buffer size. A file of 70000 bytes is hashed as 65536
  // and then 4464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(in.gcount()));
  }
  // The loop also ends at a normal end of file; only bad() tells a read error from that.
  if (in.bad()) return fail("cannot read the installer");
  std::array<unsigned char, crypto_generichash_BYTES_MAX> out;
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

}  // namespace

std::string updater_public_key() {
  std::lock_guard lock(key_mutex);
  return key_slot();
}

// The key is not checked here; a malformed one shows up as an error of the next verification that
// uses it.
void set_updater_public_key(std::string base64_key_file) {
  std::lock_guard lock(key_mutex);
  key_slot() = std::move(base64_key_file);
}

// Succeeds only if two signatures hold: the one over the file and the global one over the first
// signature plus its comment. The key and the signature's structure are checked before the
// installer is read, so malformed input fails early with its own message.
Result<void> verify_minisign(const fs::path& path, std::string_view signature_file, std::string_view public_key_b64) {
  // sodium_init answers 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return fail("libsodium unavailable");
  auto key = decode_public_key(public_key_b64);
  if (!key) return fail(key.error());

  // Declared out here because text and the lines cut from it may point into this string until the
  // function returns.
  std::string decoded;
  std::string_view text = signature_file;
  if (!text.starts_with("untrusted comment:")) {
    // Published Base64-encoded as a whole, like the public key.
    auto whole = base64_decode(trim_unicode_ws(text));
    if (!whole) return fail("signature file is neither minisign text nor Base64");
    decoded = std::move(*whole);
    text = decoded;
  }
  auto lines = lines_of(text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return fail("malformed signature file");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return fail("malformed signature file (trusted comment)");
  auto sig = base64_decode(trim_unicode_ws(lines[1]));
  // 74 bytes: a two-letter algorithm, the 8-byte key id and the 64-byte signature, which therefore
  // starts at offset 10.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail("malformed signature");
  auto global = base64_decode(trim_unicode_ws(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return fail("malformed global signature");

  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail("unsupported signature algorithm");
  // Comparing the ids first gives a wrong key its own message instead of a general mismatch.
  if (!std::equal(key->key_id.begin(), key->key_id.end(), reinterpret_cast<const unsigned char*>(sig->data() + 2)))
    return fail("signed with another key");
  auto sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int rc;
  // "ED" signs the BLAKE2b-512 hash, so the file can be read in chunks. "Ed" signs the file's
  // bytes themselves, and the verify call needs them all in memory.
  if (alg == "ED") {
    auto digest = hash_file(path);
    if (!digest) return fail(digest.error());
    rc = crypto_sign_verify_detached(sig_bytes, digest->data(), digest->size(), key->pk.data());
  } else {
    auto bytes = read_file(path);
    if (!bytes) return fail("cannot read the installer");
    rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                                     key->pk.data());
  }
  if (rc != 0) return fail("signature does not match the file");

  // The global signature covers the signature and the trusted comment, so neither can be swapped.
  std::string signed_comment(sig->substr(10));
  // Only the text after the "trusted comment: " prefix is signed; including the prefix would make
  // every valid file fail.
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key->pk.data()) != 0)
    return fail("trusted comment signature does not match");
  return {};
}

// Success means that the program was started, not that it did its work; its exit status is
// collected but not reported.
Result<void> launch_detached(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_store is complete, since a later push_back could move
  // the strings. argv must end with a null pointer.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int rc = posix_spawn(&pid, argv_store[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  (void)child_reaper().watch(pid);  // shutting down: the child outlives us, init reaps it
  return {};
}

// The thread is declared after the flag and is therefore destroyed, and joined, first; the flag it
// writes at its end still exists then.
struct ChildReaper::Watch {
  std::atomic<bool> done{false};
  std::jthread thread;
};

ChildReaper::ChildReaper() = default;
ChildReaper::~ChildReaper() { stop(); }

// Answers false once stop() has run, and the child then gets no watcher. Each accepted child has a
// thread of its own until it ends or the reaper stops.
bool ChildReaper::watch(pid_t pid) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  watches_.remove_if([](const std::unique_ptr<Watch>& w) { return w->done.load(); });  // joins ended ones
  auto entry = std::make_unique<Watch>();
  // The pointer stays valid when the entry moves into the list, because only the unique_ptr moves
  // and not the object it owns.
  Watch* w = entry.get();
  // A blocking waitpid could not be interrupted by a stop; poll instead, sleeping on the token.
  w->thread = std::jthread([w, pid](std::stop_token stop) {
    // This lock is local to the thread and protects nothing; the condition variable needs one to
    // wait on.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;  // reaped, or not (any longer) our child
      // The predicate is never true, so the wait ends after 100 ms or at once on a stop request.
      cv.wait_for(lk, stop, std::chrono::milliseconds(100), [] { return false; });
      // A stop ends the watching only; the child is not signalled and runs on.
      if (stop.stop_requested()) break;
    }
    w->done = true;
  });
  watches_.push_back(std::move(entry));
  return true;
}

// May be called again: the second call finds an empty list. The entries are taken out under the
// lock but joined outside it, so other callers do not wait for the joins.
void ChildReaper::stop() {
  std::list<std::unique_ptr<Watch>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(watches_);
  }
  // Every thread is asked to stop before the first join, so they wind down together and not one
  // after another.
  for (auto& w : all) w->thread.request_stop();
  all.clear();  // joins
}

// A thread that has ended still counts until a later watch() removes its entry, because it stays
// joinable until then.
size_t ChildReaper::threads() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& w : watches_) n += w->thread.joinable() ? 1 : 0;
  return n;
}

// As a static object it is destroyed at normal process exit, which stops and joins the remaining
// watchers.
ChildReaper& child_reaper() {
  static ChildReaper owner;
  return owner;
}

namespace {

// The URL's path (without query or fragment) names a Debian package.
bool names_deb(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return url.size() >= 4 && ascii_lower(url.substr(url.size() - 4)) == ".deb";
}

std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
  size_t start = 0;
  // For "/usr/bin:/bin" start takes the values 0 and 9, then 14, which is past the length of 13
  // and ends the loop.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {  // a relative entry would run whatever is in our cwd
      fs::path candidate = fs::path(dir) / name;
      // The execute bit alone is not enough, since directories usually carry it too.
      if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Runs a program (no shell) and waits for it; answers its exit status, or -1 for a signal.
Result<int> run_and_wait(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_store{program.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv_store[0].c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return fail(os_error_text(rc));
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(os_error_text(errno));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Prefers pkexec, which asks for the password, and waits until apt-get is done. The desktop opener
// is used only when pkexec is not found; a failed or cancelled pkexec run is an error and does not
// fall through to it.
Result<PackageInstall> install_deb(const fs::path& deb, std::string_view search_path) {
  if (auto pkexec = find_program("pkexec", search_path)) {
    // The path needs a "/" in it, because apt-get would take a bare name for a package of its
    // repositories.
    auto status = run_and_wait(*pkexec, {"apt-get", "install", "-y", deb.string()});
    if (!status) return fail("Nepavyko įdiegti atnaujinimo: " + status.error());
    if (*status == 0) return PackageInstall::Installed;
    // pkexec: 126 when the user dismissed the password dialog, 127 when not authorised.
    if (*status == 126 || *status == 127) return fail("Atnaujinimo diegimas atšauktas");
    return fail("Nepavyko įdiegti atnaujinimo (apt-get baigė su kodu " + std::to_string(*status) + ")");
  }
  if (auto opener = find_program("xdg-open", search_path)) {
    if (auto started = launch_detached(*opener, {deb.string()}); !started)
      return fail("Nepavyko įdiegti atnaujinimo: " + started.error());
    // Only the opener has been started at this point, so the package may still be uninstalled.
    return PackageInstall::HandedToDesktop;
  }
  return fail("Nepavyko įdiegti atnaujinimo: nerasta nei pkexec, nei xdg-open");
}

Result<PackageInstall> install_deb_from_path(const fs::path& deb) {
  const char* path = std::getenv("PATH");
  return install_deb(deb, path ? path : "/usr/bin:/bin");
}

// The order matters: create the file, download, flush and close, fetch the signature, verify, and
// only then install or launch. Failures up to and including the verification remove the file. A
// later failure leaves it in the folder, where the next run with the same file name deletes it
// first.
Result<InstallOutcome> download_and_run_installer(std::string_view url_in, const InstallerOptions& options) {
  std::string url(trim_unicode_ws(url_in));
  // An empty folder would turn the target into a path relative to the working directory.
  if (options.folder.empty()) return fail("no private temporary folder");
  const bool package = names_deb(url);
  fs::path target = options.folder / (package ? kPackageFileName : kInstallerFileName);

  http::Request req;
  req.url = url;
  req.total_timeout = options.timeout;
  req.follow_redirects = true;

  // A fresh file, created by us alone in our own folder: never one that someone placed there.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  // The owner's execute bit is needed to launch the file directly, and O_CLOEXEC keeps children
  // from inheriting the write descriptor.
  UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!file) return fail(os_error_text(errno));
  auto discard = [&](std::string text) {
    ::unlink(target.c_str());
    return fail(std::move(text));
  };

  auto response = http::send_to_fd(req, file.get(), kInstallerMaxBytes);
  if (!response) return discard(response.error());
  if (!is_success(response->status))
    return discard("HTTP " + status_text(response->status) + " – atidaryk naršyklėje: " + url);
  if (::fsync(file.get()) != 0) return discard(os_error_text(errno));
  // The descriptor must be closed before the launch, because Linux refuses to execute a file that
  // is open for writing. Closing can also report a write error that came late.
  if (int err = file.close(); err != 0) return discard(os_error_text(err));

  // The copy keeps the redirect setting and the timeout, which applies anew to this second
  // request.
  http::Request sig_req = req;
  sig_req.url = url + ".sig";
  sig_req.max_body = 64 * 1024;  // a signature file is a few hundred bytes
  auto sig = http::send(sig_req);
  if (!sig) {
    // Unreachable is a network failure the page reports as such, not a bad signature.
    if (http::is_network_error(sig.error())) return discard(sig.error());
    return discard(std::string(kBadSignature) + "cannot fetch the signature (" + sig.error() + ")");
  }
  if (!is_success(sig->status))
    return discard(std::string(kBadSignature) + "cannot fetch the signature (HTTP " + status_text(sig->status) + ")");
  if (auto ok = verify_minisign(target, sig->body, options.public_key_b64); !ok)
    return discard(std::string(kBadSignature) + ok.error());

  // From here on the file has passed verification. The two branches differ in the answer: a
  // package reports how it was installed, a launched installer leaves the outcome empty.
  if (package) {
    auto installed = options.install_package(target);
    if (!installed) return fail(installed.error());
    return InstallOutcome{*installed};
  }
  if (auto started = options.launch(target, {"/S", "/R"}); !started) return fail(started.error());
  return InstallOutcome{};
}

// Linux appends " (deleted)" to the link of a running program whose file was removed or replaced,
// as a package update does. "/usr/bin/app (deleted)" must become "/usr/bin/app", where the new
// file is.
fs::path relaunch_program(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return fs::path(link);
}

// Starts a shell that checks every 0.2 s whether this process still exists and then replaces
// itself with the program. This command does not end the process; until something else does, the
// shell keeps waiting. The process id arrives as $1 and the path as $2, while the name before them
// fills $0.
CommandResult cmd_app_relaunch(const Invocation&) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  fs::path program = relaunch_program(self.string());
  // The program's path is an argument of the script, never part of its text.
  auto started = launch_detached("/bin/sh", {"-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"",
                                             "quillamar-relaunch", std::to_string(::getpid()), program.string()});
  if (!started) return fail(started.error());
  return Json(nullptr);
}

Result<std::string> manifest_base(std::string_view server_url, const std::optional<std::string>& configured) {
  std::string_view given = trim_unicode_ws(server_url);
  if (!given.empty()) return std::string(trim_trailing_slashes(given));
  std::string base(configured ? trim_trailing_slashes(*configured) : std::string_view());
  if (base.empty()) return fail("Nenustatytas atnaujinimų serveris (serverUrl / authUrl :8767)");
  return base;
}

// The base is taken by value because the coroutine may run on after the caller's string is gone.
boost::asio::awaitable<Result<Json>> fetch_manifest(std::string base, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = base + "/latest.json";
  req.total_timeout = timeout;
  req.follow_redirects = true;  // release hosts commonly redirect to their file storage
  auto response = co_await http::send_async(std::move(req));
  if (!response) co_return fail(response.error());
  if (!is_success(response->status)) co_return fail("HTTP " + status_text(response->status));
  // Checked before parsing, so bad bytes are reported with their position and not as a JSON error.
  if (auto bad = utf8_error(response->body)) co_return fail(*bad);
  std::string_view text = response->body;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = parse_json_strict(text);
  if (!doc) co_return fail(doc.error());
  co_return std::move(doc->value);
}

boost::asio::awaitable<CommandResult> cmd_fetch_latest_json(Invocation inv) {
  auto server_url = args::text(inv, "serverUrl");
  if (!server_url) co_return fail(server_url.error());
  std::optional<std::string> configured;
  // The configuration is read only when the page names no server. An explicit update server comes
  // first, then an address derived from the authentication URL, which may yield none.
  if (trim_unicode_ws(*server_url).empty()) {
    RuntimeConfig c = runtime_config_snapshot();
    configured = !c.update_server_url.empty() ? std::optional(c.update_server_url) : derive_update_server_url(c.auth_url);
  }
  auto base = manifest_base(*server_url, configured);
  if (!base) co_return fail(base.error());
  std::string chosen = std::move(*base);
  Result<Json> manifest = co_await fetch_manifest(std::move(chosen), kManifestTimeout);
  co_return manifest;
}

// Blocks until the download, the check and, for a package, the installation are over. The key is
// read on each call, so one set at run time applies to the next update.
CommandResult cmd_download_and_run_installer(const Invocation& inv) {
  auto url = args::text(inv, "url");
  if (!url) return fail(url.error());
  InstallerOptions options;
  options.folder = known_folders::private_temp();
  options.public_key_b64 = updater_public_key();
  auto r = download_and_run_installer(*url, options);
  if (!r) return fail(r.error());
  // The Windows installer restarts the app itself (null); after a package the page offers the restart.
  if (!r->package) return Json(nullptr);
  OrderedJson out;
  // Both are false when the package was only handed to the desktop, since there is no new version
  // to restart into yet.
  out["installed"] = *r->package == PackageInstall::Installed;
  out["restart"] = *r->package == PackageInstall::Installed;
  return out;
}

}  // namespace quillamar

namespace quillamar {
namespace {

// The desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop; none without HOME.
std::optional<fs::path> desktop_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  fs::path config = known_folders::roaming_app_data() / "user-dirs.dirs";
  std::ifstream in(config);
  std::string line;
  // The first usable line wins. A missing file ends the loop at once and leads to the default
  // below.
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    // The last character dropped is the closing quote. With a home of /home/u, the value
    // "$HOME/Stalas" loses its five-character prefix and becomes "/home/u/Stalas".
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME")) value = std::string(home) + value.substr(5);
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return fs::path(home) / "Desktop";
}

}  // namespace

// Opens the build's installer folder if it exists below the desktop, otherwise the desktop itself,
// and answers the path it opened.
Result<Json> open_update_folder(Shell& app, const std::optional<fs::path>& desktop) {
  if (!desktop) return fail("Nepavyko rasti darbastalio");
  fs::path candidate = *desktop / "Quillamar" / "build" / "release" / "installers";
  std::error_code ec;
  // The link itself is examined and not its target, so a dangling symlink counts as present. Any
  // error in the lookup selects the desktop.
  fs::path folder = fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec ? candidate : *desktop;
  if (auto opened = app.open_path(folder); !opened) return fail(opened.error());
  return Json(folder.string());
}

CommandResult cmd_open_update_folder(const Invocation& inv) {
  if (!inv.app) return fail("no application handle");
  return open_update_folder(*inv.app, desktop_folder());
}

}  // namespace quillamar
