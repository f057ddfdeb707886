// The service commands as the bridge calls them: their arguments and the process-wide runtime
// configuration and session they read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "../../tests/standin/result_print.hpp"
#include "../../tests/standin/standin.hpp"
#include "app_state/runtime_config.hpp"
#include "api_request.hpp"
#include "auth_fetch.hpp"
#include "base/fs_atomic.hpp"
#include "base/runtime.hpp"
#include "updater.hpp"
#include "lib/upload.hpp"
#include "session_state/auth_session.hpp"

namespace quillamar {
namespace {

namespace fs = std::filesystem;
using testing::show;
using testing::Standin;

// Each call gets a payload of its own behind a shared_ptr, so no two invocations here share
// arguments.
Invocation inv(std::string name, Json payload) { return Invocation{std::move(name), std::make_shared<Json>(std::move(payload)), nullptr}; }

// The runtime configuration and the session belong to the process, not to a test, so the fixture
// clears both before and after each test and points the XDG data and configuration folders at a
// fresh temporary directory. A test starts without an auth URL and without a session and sets what
// it needs.
class ServiceCommands : public ::testing::Test {
 protected:
  Standin svc;
  fs::path home;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "svc_cmd_XXXXXX").string();
    // mkdtemp replaces the X characters inside the string's own buffer, so the path may be copied
    // to `home` only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home = tmpl;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    reset_runtime_config_for_testing();
    reset_auth_session_for_testing();
  }
  void TearDown() override {
    reset_runtime_config_for_testing();
    reset_auth_session_for_testing();
    fs::remove_all(home);
  }
  // Entries of `extra` win over the defaults, since update overwrites equal keys. A failed
  // ASSERT_TRUE ends this helper but not the calling test, which goes on.
  void configure(Json extra = Json::object()) {
    Json p = {{"authUrl", svc.base() + "/"}, {"signalingUrl", ""}, {"p2pRelayOnly", false}, {"p2pStunOnly", false}};
    p.update(extra);
    ASSERT_TRUE(block_on(cmd_runtime_config_set(inv("runtime_config_set", p))));
  }
  // The value the page gets (a JSON text answer parsed).
  Result<Json> api(Json p) {
    CommandResult r = block_on(cmd_api_request(inv("api_request", std::move(p))));
    if (!r) return std::unexpected(r.error());
    return Json(json_text_value(*r));
  }
  Json dm(std::string path) {
    return {{"friendId", "f1"}, {"text", "t"}, {"imagePath", std::move(path)}, {"imageFilename", ""}};
  }
};

// The same upload of a missing image is tried in three states. Without an auth URL the answer is
// the configuration error, with a URL but no session it is the sign-in error, and only with both
// does the failed file read show, so the file is looked at last.
TEST_F(ServiceCommands, ConfigurationAndSessionComeFirst) {
  const std::string unset = "Nenustatytas authUrl – paleiskite runtime_config_set (config.js).";
  std::string missing = (home / "missing.png").string();
  EXPECT_EQ(show(cmd_post_dm_with_file(inv("post_dm_with_file", dm(missing)))), show(fail(unset)));
  EXPECT_EQ(show(api({{"path", "/api/whoami"}, {"method", "GET"}, {"mode", "public"}})), show(fail(unset)));
  EXPECT_EQ(show(block_on(cmd_fetch_latest_json(inv("fetch_latest_json", {{"serverUrl", " "}})))),
            show(fail("Nenustatytas atnaujinimų serveris (serverUrl / authUrl :8767)")));

  configure({{"updateServerUrl", svc.url("/updates/")}});
  EXPECT_EQ(show(cmd_post_dm_with_file(inv("post_dm_with_file", dm(missing)))), show(fail("Reikia prisijungti")));
  EXPECT_EQ(show(api({{"path", "/api/whoami"}, {"method", "GET"}, {"mode", "auth"}})), show(fail("Reikia prisijungti")));
  // The path lacks its slash, the method is lower case and the body is null, yet the request goes
  // out. The service refuses it, and public mode returns that refusal as a value with "ok" false,
  // not as an error.
  EXPECT_EQ(show(api({{"path", "api/whoami"}, {"method", "get"}, {"mode", "public"}, {"body", nullptr}})),
            show(Json{{"error", "Unauthorized"}, {"ok", false}}));
  svc.file("/updates/latest.json", R"({"version":"9.9.9"})", "application/json");
  EXPECT_EQ(show(block_on(cmd_fetch_latest_json(inv("fetch_latest_json", {{"serverUrl", ""}})))),
            show(Json{{"version", "9.9.9"}}));

  ASSERT_TRUE(block_on(cmd_auth_session_set(
      inv("auth_session_set", {{"token", "standin-token"}, {"userJson", "{}"}, {"authUrl", svc.base()}}))));
  // Auth mode adds no "ok" to the service's object, unlike the public answer above.
  EXPECT_EQ(show(api({{"path", "/api/whoami"}, {"method", "GET"}, {"mode", "auth"}})),
            show(Json{{"id", "u1"}, {"username", "standin"}}));
  EXPECT_EQ(show(cmd_post_dm_with_file(inv("post_dm_with_file", dm(missing)))),
            show(fail("Nepavyko skaityti: No such file or directory (os error 2)")));
}

// No URL or session is set in this test, so these refusals show that arguments are checked before
// the state. The first call lacks both `path` and `method`, and the error names `path`, which is
// read first.
TEST_F(ServiceCommands, ArgumentsAreReadInOrder) {
  auto missing_path = api({{"mode", "auth"}});
  ASSERT_FALSE(missing_path);
  EXPECT_NE(missing_path.error().find("`path`"), std::string::npos) << missing_path.error();
  // A number is refused as a body; it is not turned into the text "5".
  auto typed = api({{"path", "/"}, {"method", "GET"}, {"mode", "auth"}, {"body", 5}});
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().find("`body`"), std::string::npos) << typed.error();
  auto no_channel = cmd_post_message_with_file(inv("post_message_with_file", {{"serverId", "s"}}));
  ASSERT_FALSE(no_channel);
  EXPECT_NE(no_channel.error().find("`channelId`"), std::string::npos) << no_channel.error();
  auto no_url = cmd_download_and_run_installer(inv("download_and_run_installer", Json::object()));
  ASSERT_FALSE(no_url);
  EXPECT_NE(no_url.error().find("`url`"), std::string::npos) << no_url.error();
}

// A loopback port bound but not listening: every connection to it is refused.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays 0, which lets the kernel choose a free one at bind; getsockname then reads
    // the chosen port back for the base URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // The socket stays open as long as the object lives, because closing it sooner would free the
  // port for another process.
  ~ClosedPort() { ::close(fd_); }
  const std::string& base() const { return base_; }

 private:
  int fd_;
  std::string base_;
};

TEST_F(ServiceCommands, AnUnreachableServiceIsANetworkErrorForEveryCommand) {
  ClosedPort down;
  fs::path picture = home / "p.png";
  // The picture has to exist, or the upload would stop at reading the file and not reach the
  // connection this test is about.
  write_file_atomic(picture, "png").value();
  ASSERT_TRUE(block_on(cmd_runtime_config_set(inv("runtime_config_set", {{"authUrl", down.base() + "/"},
                                                                         {"signalingUrl", ""},
                                                                         {"p2pRelayOnly", false},
                                                                         {"p2pStunOnly", false}}))));
  // With a session in place the upload gets past its sign-in check and on to the network.
  ASSERT_TRUE(block_on(cmd_auth_session_set(
      inv("auth_session_set", {{"token", "t"}, {"userJson", "{}"}, {"authUrl", down.base()}}))));
  // The commands run while this array is filled, one after another in the order written, so `down`
  // has to be alive by now.
  const std::pair<std::string_view, Result<Json>> answers[] = {
      {"api_request", api({{"path", "/api/whoami"}, {"method", "GET"}, {"mode", "public"}})},
      {"auth_fetch", cmd_auth_fetch(inv("auth_fetch", {{"authUrl", down.base()}, {"path", "/api/login"}, {"method", "POST"},
                                                       {"body", "{}"}}))},
      {"fetch_latest_json",
       block_on(cmd_fetch_latest_json(inv("fetch_latest_json", {{"serverUrl", down.base() + "/updates"}})))},
      {"download_and_run_installer",
       cmd_download_and_run_installer(inv("download_and_run_installer", {{"url", down.base() + "/setup.exe"}}))},
      {"post_dm_with_file", cmd_post_dm_with_file(inv("post_dm_with_file", dm(picture.string())))},
  };
  for (const auto& [name, r] : answers) {
    // error() may be read only from a failed result, hence the ASSERT before the check of the
    // text.
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().starts_with("NetworkError: Couldn't connect to server")) << name << ": " << r.error();
  }
}

}  // namespace
}  // namespace quillamar
