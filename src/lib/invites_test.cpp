/*
 * Tests the invite code from text parsing to the stored files. The fixture points HOME and the
 * config folder at a temporary directory, so the real store functions run on files of their own.
 * Lookups go over real sockets to a small HTTP server on a background thread, which answers from a
 * table and keeps the raw requests for inspection. A test registers its answers first, then joins,
 * then checks both the result and what the server received.
 */
#include "invites.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "files_test_util.hpp"

#include "lib/chat_store.hpp"
#include "base/codec.hpp"

namespace quillamar {
namespace {

namespace fs = std::filesystem;
using testing::entries_starting;
using testing::put;
using testing::slurp;


// A loopback HTTP/1.1 server that answers each request from a table of paths; records requests.
class InviteService {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket already listens when the thread starts, so a client may connect as soon as the
  // constructor returns.
  InviteService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept fail, which ends serve(); the join then keeps the thread
  // from using members that are being destroyed.
  ~InviteService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    routes_[path] = {status, body};
  }
  // Returns a copy taken under the lock, because the server thread may append at the same time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time and reads up to the blank line after the headers; a body is
  // not read, which is enough for GET.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The path lies between the first two spaces: "GET /api/invite/Abc HTTP/1.1" gives
      // "/api/invite/Abc".
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      // A path without a registered answer gets 404, which the "Gone" lookup relies on.
      std::pair<int, std::string> route{404, "{}"};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(route.first) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(route.second.size()) + "\r\nConnection: close\r\n\r\n" + route.second;
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> requests_;
};

class Invites : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. Clearing the origin variable stops the
  // developer's environment from changing the expected default.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("invites_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::unsetenv("QUILLAMAR_DEFAULT_INVITE_ORIGIN");
    data_ = root_ / "config" / "com.quillamar.app";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, data_;
};

TEST_F(Invites, InviteTextForms) {
  const std::optional<std::string> auth = "http://auth.example";
  const std::string dflt(kDefaultInviteOrigin);
  const std::string no_channels = base64_encode(R"({"server":{"id":"s","name":"n"}})");
  struct Case {
    std::string text;
    std::optional<std::string> auth_url;
    std::string origin, code, error;  // error empty: a lookup of origin/code is expected
  };
  // The 13-letter text is one too long for a short code and is not valid Base64 either. The blank
  // text passes as an empty short code, since the check holds for zero characters. "wyg=" decodes
  // to the bytes C3 28, where 28 cannot continue the sequence C3 opens. The inner tab in the last
  // case is not removed, unlike spaces and newlines, so that text fits no form.
  const std::vector<Case> cases = {
      {"  ab12 \n cd \n", auth, *auth, "ab12cd", ""},
      {"abcdefghijkl", std::nullopt, dflt, "abcdefghijkl", ""},
      {"abcdefghijklm", auth, "", "", "Netinkamas pakvietimo kodas"},
      {"   ", std::nullopt, dflt, "", ""},
      {"https://host.example//i/AbC123?x=1#f", auth, "https://host.example", "AbC123", ""},
      {"host.example/i/Code", auth, *auth, "Code", ""},
      {"host.example/i/Code", std::nullopt, dflt, "Code", ""},
      {"eyJ/i/abc+", std::nullopt, dflt, "abc", ""},
      {"https://h/i/?x", auth, "", "", "Netinkamas pakvietimo kodas"},
      {"wyg=", auth, "", "", "invalid utf-8 sequence of 1 bytes from index 0"},
      {base64_encode("{\"a\xC3"), auth, "", "", "incomplete utf-8 byte sequence from index 3"},
      {no_channels, auth, "", "", "Netinkamas pakvietimo kodas: missing field `channels` at line 1 column 32"},
      {"ab\tcd", auth, "", "", "Netinkamas pakvietimo kodas"},
  };
  for (const auto& c : cases) {
    auto r = parse_invite_text(c.text, c.auth_url);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    ASSERT_TRUE(r->lookup) << c.text;
    EXPECT_EQ(r->lookup->origin, c.origin) << c.text;
    EXPECT_EQ(r->lookup->code, c.code) << c.text;
  }
}

TEST_F(Invites, PathSegmentEncoding) {
  struct Case {
    std::string in, out;
  };
  // The last but one case is a single two-byte character, encoded byte by byte.
  for (const auto& c : std::vector<Case>{{"AbC123", "AbC123"}, {"a b/c?d#e", "a%20b%2Fc%3Fd%23e"}, {"..", "%2E%2E"},
                                         {".", "%2E"}, {"a.b-_~", "a.b-_~"}, {"\xC4\x97", "%C4%97"}, {"", ""}})
    EXPECT_EQ(percent_encode_path_segment(c.in), c.out) << c.in;
  EXPECT_EQ(invite_lookup_url("http://h:1//", "x y"), "http://h:1/api/invite/x%20y");
}

TEST_F(Invites, GenerateThenJoinOnAnotherInstallation) {
  auto s = add_server("Guild", "icon.png");
  ASSERT_TRUE(s);
  ASSERT_TRUE(add_channel(s->id, "extra", "voice"));
  const auto channels = *get_channels(s->id);
  auto code = generate_invite(s->id);
  ASSERT_TRUE(code) << code.error();
  const std::string json = *base64_decode(*code);
  // The keys come out in alphabetical order, so "channels" precedes "server" and "channel_type"
  // precedes "id".
  EXPECT_TRUE(json.starts_with("{\"channels\":[{\"channel_type\":\"text\",\"id\":\"")) << json;
  EXPECT_NE(json.find(",\"server\":{\"icon\":\"icon.png\",\"id\":\"" + s->id + "\",\"name\":\"Guild\"}}"), std::string::npos) << json;
  EXPECT_EQ(generate_invite("nope").error(), "Serveris nerastas");

  // Emptying the store lets the same directory stand in for a second installation.
  ASSERT_TRUE(clear_local_data());
  std::string pasted = *code;
  // Imitates a code wrapped by a mail or chat program; the parser must drop the line break and the
  // spaces.
  pasted.insert(pasted.size() / 2, "\n  ");
  auto joined = join_server_by_invite(pasted, std::nullopt);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, *s);
  EXPECT_EQ(*get_servers(), std::vector<Server>{*s});
  EXPECT_EQ(*get_channels(s->id), channels);

  // Comparing whole file contents shows that a refused second join rewrites neither file
  // differently.
  const std::string servers_before = slurp(data_ / "servers.json"), channels_before = slurp(data_ / "channels.json");
  EXPECT_EQ(join_server_by_invite(*code, std::nullopt).error(), "Jau esate šiame serveryje");
  EXPECT_EQ(slurp(data_ / "servers.json"), servers_before);
  EXPECT_EQ(slurp(data_ / "channels.json"), channels_before);
}

// The server's id must appear as a key with an empty list, not be absent from the channel file.
TEST_F(Invites, ServerWithoutChannelsJoinsWithEmptyList) {
  InviteData invite{{"srv", "Empty", std::nullopt}, {}};
  Json j{{"server", to_value(invite.server)}, {"channels", Json::array()}};
  auto joined = join_server_by_invite(base64_encode(j.dump()), std::nullopt);
  ASSERT_TRUE(joined) << joined.error();
  auto stored = read_channels_data(slurp(data_ / "channels.json"));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->channels.contains("srv"));
  EXPECT_TRUE(stored->channels.at("srv").empty());
}

TEST_F(Invites, LookupAtTheInviteService) {
  InviteService service;
  // The unknown field "extra" must not make the invite unreadable.
  const std::string invite = R"({"server":{"id":"remote","name":"R"},"channels":[{"id":"c","name":"n","channel_type":"text"}],"extra":1})";
  service.answer("/api/invite/Abc", 200, invite);
  service.answer("/api/invite/Junk", 200, "<html>");

  // The link names its own origin, so the unreachable one passed beside it must not be used, and
  // the query must not reach the service.
  auto linked = join_server_by_invite(service.origin() + "/i/Abc?utm=1", "http://unused.invalid");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->id, "remote");
  EXPECT_EQ(get_channels("remote")->size(), 1u);
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("GET /api/invite/Abc HTTP/1.1\r\n")) << reqs[0];
  // The lookup must carry no credentials.
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);

  ASSERT_TRUE(clear_local_data());
  // Short code at the caller's origin, its trailing "/" dropped.
  ASSERT_TRUE(join_server_by_invite(" Abc ", service.origin() + "/"));
  EXPECT_TRUE(service.requests().back().starts_with("GET /api/invite/Abc "));

  EXPECT_EQ(join_server_by_invite("Gone", service.origin()).error(), "Pakvietimas nerastas arba nebegalioja");
  // A 200 answer that is not an invite gives the plain bad-code text, without the parser's detail.
  EXPECT_EQ(join_server_by_invite("Junk", service.origin()).error(), "Netinkamas pakvietimo kodas");
  // The default origin is a setting.
  ::setenv("QUILLAMAR_DEFAULT_INVITE_ORIGIN", service.origin().c_str(), 1);
  // Being told that the server is already joined proves the lookup reached the service through the
  // variable, since no origin was passed.
  EXPECT_EQ(join_server_by_invite("Abc", std::nullopt).error(), "Jau esate šiame serveryje");
}

}  // namespace
}  // namespace quillamar
