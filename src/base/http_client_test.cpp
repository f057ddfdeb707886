#include "base/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../../tests/standin/standin.hpp"
#include "base/fs_atomic.hpp"

namespace quillamar::http {
namespace {

using testing::Standin;

TEST(HttpClient, BodyLimitsAndProtocols) {
  Standin svc;
  svc.file("/big", std::string(5000, 'x'));
  Request req;
  req.url = svc.url("/big");
  req.max_body = 4096;
  auto limited = send(req);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "response body larger than 4096 bytes");
  req.max_body = 5000;
  ASSERT_TRUE(send(req));

  std::filesystem::path out = std::filesystem::temp_directory_path() / ("http_client_test_" + std::to_string(::getpid()));
  auto get = [](std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  };
  auto to_file = [&](uint64_t cap) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto r = send_to_fd(get(svc.url("/big")), fd, cap);
    ::close(fd);
    return r;
  };
  EXPECT_FALSE(to_file(4999));
  auto whole = to_file(5000);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body.empty()) << "a 2xx body goes to the file only";
  EXPECT_EQ(read_file(out).value_or(""), std::string(5000, 'x'));
  std::filesystem::remove(out);

  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    EXPECT_FALSE(send(get(url))) << url << " must not be fetched";
  }
}

}  // namespace
}  // namespace quillamar::http
