#pragma once
// A small blocking HTTP client over libcurl. One easy handle per request: no connection, cookie or
// credential survives from one request to the next. Blocking: call it from a command thread or a
// runtime worker, never from the GUI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quillamar::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body (RFC 7578). A text part carries `text`; a file part
// names a file on disk, by path or as an open descriptor, which is streamed from disk while
// sending, never loaded whole.
struct FormPart {
  std::string name;
  std::string text;
  std::optional<std::filesystem::path> file;
  int fd = -1;             // file parts: an open descriptor; exactly `fd_size` bytes are sent from offset 0
  uint64_t fd_size = 0;
  std::string filename;      // file parts: the file name sent in the part's header
  std::string content_type;  // file parts: the part's Content-Type (empty: the client's default)
};

struct Request {
  std::string method = "GET";  // sent as given ("GET", "POST", ...)
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent byte for byte; absent: no body
  std::vector<FormPart> form;       // non-empty: a multipart body (replaces `body`)
  // Zero means no limit. `total` runs from the start of connecting until the body is read.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  bool follow_redirects = false;
  uint64_t max_body = 0;  // `send`: a longer body fails the request; 0 means no limit
};

struct Response {
  long status = 0;
  Headers headers;   // of the final response, names as sent
  std::string body;  // raw bytes (empty when streamed to a file)

  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// Transport failures (name resolution, connection, TLS, timeout, reset, empty or broken reply)
// give this prefix and then the client's description; the page recognises it as a network failure.
// A response with a status is never one.
inline constexpr std::string_view kNetworkErrorPrefix = "NetworkError: ";

// True for an error text of a transport failure.
inline bool is_network_error(std::string_view error) { return error.starts_with(kNetworkErrorPrefix); }

// Sends the request and reads the whole response. Transport failures give kNetworkErrorPrefix and
// the client's description; a request refused before sending (bad URL, other protocol, a file part
// that cannot be read, a body over `max_body`) gives the description alone.
Result<Response> send(const Request& request);

// `send` for coroutines: the blocking exchange runs on a small pool of its own, so that a slow
// service never occupies a worker of the async runtime; the coroutine resumes on its executor.
boost::asio::awaitable<Result<Response>> send_async(Request request);

// As `send`, but the body goes to the open file descriptor `fd` as it arrives (not kept in memory).
// At most `max_bytes` are accepted; a longer body fails the transfer.
Result<Response> send_to_fd(const Request& request, int fd, uint64_t max_bytes);

// The standard reason phrase of a status code (RFC 9110 section 15), or nullopt.
std::optional<std::string_view> reason_phrase(long status);

}  // namespace quillamar::http
