/*
 * Makes blocking HTTP and HTTPS requests through libcurl and gives back either a response or an
 * error text. send, send_async and send_to_fd all end in perform, which sets up one libcurl handle
 * per request, runs it, and marks failed exchanges with a prefix that requests refused on this
 * side do not get. While a transfer runs, libcurl calls on_header and on_body, which share one
 * Sink pointing at the response being built. An HTTP error status still counts as a successful
 * result, so callers have to look at the status themselves.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace quillamar::http {
namespace {

// Runs libcurl's process-wide setup once, whichever thread comes first. perform calls it too, so a
// request made while other static objects are still being constructed finds libcurl ready.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Initialised on the main thread at start: OpenSSL keeps state of the initialising thread, which
// a short-lived worker thread would take with it when it ends.
const bool kInitialisedAtStart = (global_init(), true);

// The size test has to come first: std::equal reads as many characters from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7F can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips the blanks around a header name or value and the CRLF that libcurl leaves on each header
// line. For " abc\r\n" b is 1 and e is 3, so three characters are kept; text of blanks alone gives
// an empty string.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// These deleters let unique_ptr own the libcurl objects, so the early returns in perform release
// them.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Where the body goes while it arrives.
struct Sink {
  // Borrowed, like easy: both belong to perform and must stay alive until the transfer ends.
  Response* response = nullptr;
  CURL* easy = nullptr;
  int fd = -1;  // -1: keep the body in memory
  // Zero means no limit for a body kept in memory, but for a file it means that not a single byte
  // is accepted.
  uint64_t max_bytes = 0;
  // Counts file bytes only; the in-memory path measures the body string instead.
  uint64_t written = 0;
  std::string error;  // set when the sink itself refused the data
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    sink->response->headers.clear();  // a new response (redirect, 100 Continue): keep only the last
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    sink->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// Takes one chunk of the body and returns n to accept it. Returning 0 for a chunk with data makes
// libcurl stop with a write error, for which perform then reports the text left in sink->error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  // The status line arrives before the body, so the status is known here. Only a 2xx body reaches
  // the descriptor; the text of a 404 goes to memory and leaves the file untouched.
  bool to_file = sink->fd >= 0 && status >= 200 && status <= 299;
  if (!to_file) {
    // In memory: the normal case, and error bodies of file downloads (kept short).
    if (sink->fd >= 0 && sink->response->body.size() + n > 64 * 1024) return n;
    // A body of exactly the limit passes: with a limit of 4096 and 4000 bytes held, a chunk of 96
    // fits and one of 97 ends the transfer.
    if (sink->max_bytes > 0 && sink->response->body.size() + n > sink->max_bytes) {
      sink->error = "response body larger than " + std::to_string(sink->max_bytes) + " bytes";
      return 0;
    }
    sink->response->body.append(data, n);
    return n;
  }
  // Checked before writing, so the descriptor never receives more than max_bytes. Chunks written
  // earlier stay in the file when a later one is refused.
  if (sink->written + n > sink->max_bytes) {
    sink->error = "response body larger than " + std::to_string(sink->max_bytes) + " bytes";
    return 0;
  }
  size_t done = 0;
  // write may take only part of the chunk, so the loop goes on from done until all n bytes are
  // out.
  while (done < n) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->error = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  sink->written += n;
  return n;
}

// Reads a descriptor part by offset; a file that shrinks under us aborts the transfer.
struct FdSource {
  // Borrowed from the form part; nothing here closes it.
  int fd;
  uint64_t size;
  // Never passes size: reads are cut to what is left and seeks beyond size are refused, so size -
  // offset cannot wrap around.
  uint64_t offset = 0;
};

// Fills libcurl's buffer with the next piece of the part. With size 100 and offset 90, at most 10
// bytes are read, and the call after that returns 0, which ends the part.
size_t read_fd_part(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<FdSource*>(user);
  uint64_t left = src->size - src->offset;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * count));
  if (want == 0) return 0;
  for (;;) {
    // pread leaves the descriptor's own position alone, so parts that share a descriptor do not
    // disturb each other.
    ssize_t n = ::pread(src->fd, buffer, want, static_cast<off_t>(src->offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes here means the file ended before the announced size. Going on would send a body
    // shorter than the length already promised to the server.
    if (n <= 0) return CURL_READFUNC_ABORT;
    src->offset += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

// Lets libcurl rewind the part when it has to send the body again, for instance after a redirect.
// An offset equal to size is valid and means the end.
int seek_fd_part(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<FdSource*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > src->size) return CURL_SEEKFUNC_CANTSEEK;
  src->offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Failures of reaching the service or of the exchange with it, as opposed to a request this client
// refused to make (bad URL, other protocol, body over its limit, a file part it cannot read).
bool is_transport_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
      return true;
    // Also covers a write refused by on_body, an aborted part read and too many redirects, which
    // perform reports without the network prefix.
    default:
      return false;
  }
}

// The address without its query and fragment, which may carry codes or tokens.
std::string loggable_url(const std::string& url) {
  return url.substr(0, std::min(url.find('?'), url.find('#')));
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Runs one request from start to end on the calling thread. A negative fd keeps the body in
// memory; otherwise a 2xx body goes to fd, which stays open and belongs to the caller.
Result<Response> perform(const Request& req, int fd, uint64_t max_bytes) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("failed to create the HTTP client");
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  Response response;
  Sink sink;
  sink.response = &response;
  sink.easy = c;
  sink.fd = fd;
  sink.max_bytes = max_bytes;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only web addresses: a URL from the page must never reach a local file or another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  // Going past ten redirects fails the request, and without the network prefix.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A timeout of zero or less leaves libcurl's default: no overall limit here, and its own connect
  // limit below.
  if (req.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    // libcurl copies the string, so line may go away after each round.
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no default Content-Type that the caller did not ask for.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // Held by pointer because libcurl keeps the address of each FdSource, which must not move when
  // the vector grows.
  std::vector<std::unique_ptr<FdSource>> sources;  // outlive the transfer
  if (!req.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& part : req.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      CURLcode rc = CURLE_OK;
      if (part.file || part.fd >= 0) {
        // A descriptor wins when a part has both a descriptor and a path. No free callback is
        // passed, since sources owns the FdSource.
        if (part.fd >= 0) {
          sources.push_back(std::make_unique<FdSource>(FdSource{part.fd, part.fd_size}));
          rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.fd_size), read_fd_part, seek_fd_part, nullptr,
                                 sources.back().get());
        } else {
          rc = curl_mime_filedata(p, part.file->c_str());  // streamed from disk while sending
        }
        // Has to follow curl_mime_filedata, which sets the file name to the path's last component;
        // this call replaces it.
        if (rc == CURLE_OK) rc = curl_mime_filename(p, part.filename.c_str());
        if (rc == CURLE_OK && !part.content_type.empty()) rc = curl_mime_type(p, part.content_type.c_str());
      } else {
        // The explicit size keeps text with zero bytes whole.
        rc = curl_mime_data(p, part.text.data(), part.text.size());
      }
      // Nothing has been sent yet, so this is a local failure and carries no network prefix.
      if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // The form already makes this a POST; the option swaps only the method word and leaves the
    // body in place.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.body || req.method == "POST") {
    const std::string empty;
    const std::string& body = req.body ? *req.body : empty;
    // Must be set before the body: libcurl then copies exactly this many bytes. In the other order
    // it would stop at the first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The copy is needed because empty ends with this block, before the transfer starts.
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (!has_header(req.headers, "Content-Type")) {
      // A name with nothing after the colon removes the header that libcurl would add by itself.
      // release comes first because append returns the same list head, and resetting an owner to
      // the pointer it still holds would free the list.
      header_list.reset(curl_slist_append(header_list.release(), "Content-Type:"));
    }
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Setting only the method word to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Set last because the list may have grown above. libcurl keeps the pointer without copying, so
  // header_list must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // libcurl knows only that a callback refused data, so the sink's own text, such as the size
    // limit, takes precedence.
    if (!sink.error.empty()) return fail(sink.error);
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += ": " + std::string(errbuf);
    if (!is_transport_failure(rc)) return fail(text);
    logger("quillamar::http")->warn("[http] {} {} failed: {}", req.method, loggable_url(req.url), text);
    return fail(std::string(kNetworkErrorPrefix) + text);
  }
  // After redirects this is the status of the last response, matching the headers that on_header
  // kept.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

// Gives a copy of the first match, ignoring case; later headers of the same name are found only by
// walking headers.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Result<Response> send(const Request& request) { return perform(request, -1, request.max_body); }

// Takes the request by value so that it lives in the coroutine's frame across the suspensions; a
// reference could outlast the caller's object.
boost::asio::awaitable<Result<Response>> send_async(Request request) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(http_pool().get_executor(), boost::asio::use_awaitable);
  Result<Response> result = send(request);
  co_await boost::asio::post(home, boost::asio::use_awaitable);
  co_return result;
}

Result<Response> send_to_fd(const Request& request, int fd, uint64_t max_bytes) {
  // perform would take a negative descriptor as a wish to keep the body in memory, so it is turned
  // away here.
  if (fd < 0) return fail("invalid file descriptor");
  return perform(request, fd, max_bytes);
}

// Gives nothing for a code outside the table, such as 306 or 599. The views point at string
// literals and stay valid for the whole run.
std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

}  // namespace quillamar::http
