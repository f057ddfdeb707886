#pragma once
// Starts the service (service/server.mjs) in test mode, with its data in memory, for one C++ test
// on a free loopback port and stops it again. Header-only; needs node on PATH and links against quillamar_core for the
// HTTP client.
//
//   quillamar::testing::Standin svc;
//   svc.script({{"path", "/api/me"}, {"status", 502}, {"body", "<html>"}});
//   auto r = http::send({.url = svc.url("/api/me")});
//   Json seen = svc.last_request();
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/result.hpp"

extern char** environ;

namespace quillamar::testing {

inline std::filesystem::path standin_script() {
  if (const char* root = std::getenv("QUILLAMAR_ROOT"); root && *root) {
    return std::filesystem::path(root) / "service" / "server.mjs";
  }
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "service" / "server.mjs";
}

// Fixed ports (0: the system picks) and a data folder (empty: in memory), for tests that stop the
// service and start it again where the client expects it.
struct StandinOptions {
  uint16_t port = 0;
  uint16_t signaling_port = 0;
  std::string data_dir;
};

class Standin {
 public:
  Standin() : Standin(StandinOptions{}) {}
  explicit Standin(const StandinOptions& o) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string script = standin_script().string();
    std::string port = std::to_string(o.port), signaling_port = std::to_string(o.signaling_port);
    std::vector<const char*> argv = {"node", script.c_str(), "--test-mode", "--port", port.c_str(),
                                     "--signaling-port", signaling_port.c_str(), "--watch-stdin"};
    if (!o.data_dir.empty()) {
      argv.push_back("--data-dir");
      argv.push_back(o.data_dir.c_str());
    }
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start node: " + std::to_string(rc));
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("port")) {
      stop();
      throw std::runtime_error("stand-in did not start: " + line);
    }
    port_ = parsed["port"].get<uint16_t>();
    if (parsed.contains("signalingPort")) signaling_port_ = parsed["signalingPort"].get<uint16_t>();
  }
  ~Standin() { stop(); }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  uint16_t port() const { return port_; }
  uint16_t signaling_port() const { return signaling_port_; }
  std::string signaling_url() const { return "ws://127.0.0.1:" + std::to_string(signaling_port_) + "/"; }
  // Stops the service now (it is not restarted; start another on the same ports).
  void kill_now() { stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // POST /__control/{what} with a JSON body; throws when the stand-in refuses.
  Json control(std::string_view what, const Json& body = Json::object()) const {
    http::Request req;
    req.method = "POST";
    req.url = url("/__control/" + std::string(what));
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    return checked(http::send(req));
  }
  // A scripted answer: {"path", "method"?, "prefix"?, "status"?, "headers"?, "body" | "bodyBase64" |
  // "json", "stallMs"?, "stallBodyMs"?, "times"?}.
  void script(const Json& spec) const { control("script", spec); }
  // A static file answered to GET at `path`.
  void file(std::string_view path, std::string_view bytes, std::string_view content_type = "application/octet-stream") const {
    control("file", {{"path", path}, {"bodyBase64", base64(bytes)}, {"headers", {{"Content-Type", content_type}}}});
  }
  void reset() const { control("reset"); }

  // Every recorded request (control requests excluded), oldest first.
  Json requests() const {
    http::Request req;
    req.url = url("/__control/requests");
    return checked(http::send(req));
  }
  Json last_request() const {
    Json all = requests();
    if (all.empty()) throw std::runtime_error("no request recorded");
    return all.back();
  }

  static std::string base64(std::string_view bytes) {
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += tbl[(v >> s) & 63];
    }
    if (i < bytes.size()) {
      uint32_t v = uint8_t(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
      out += tbl[(v >> 18) & 63];
      out += tbl[(v >> 12) & 63];
      out += i + 1 < bytes.size() ? tbl[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }

 private:
  static Json checked(const Result<http::Response>& r) {
    if (!r || r->status != 200) throw std::runtime_error("stand-in control failed: " + (r ? r->body : r.error()));
    return Json::parse(r->body);
  }
  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
  uint16_t signaling_port_ = 0;
};

}  // namespace quillamar::testing
