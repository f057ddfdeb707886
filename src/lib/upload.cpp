/*
 * Sends a message with one attached file, to a server channel or to a friend, as a multipart form.
 * A command reads its text arguments and the signed-in context and passes them to its `post_…`
 * function, which checks the ids and builds the URL. `post_with_file` then opens the file,
 * enforces the size limit and sends the form, and `upload_answer` turns the reply into JSON.
 * Problems up to and including the transfer come back as a failed result, whereas an HTTP error
 * status with a readable body becomes a JSON value that carries "error".
 */
#include "lib/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "app_state/runtime_config.hpp"
#include "api_body.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace quillamar {
namespace {

// Without a slash the whole text is the name; a path ending in "/" gives an empty one, which
// callers must handle.
std::string last_component(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name that is not blank is used as given, untrimmed. Otherwise "/tmp/a.png" gives "a.png", and
// a path whose last part is empty or not valid UTF-8 gives "file", since Linux file names may hold
// arbitrary bytes.
std::string chosen_file_name(const std::string& image_filename, const std::string& image_path) {
  if (!trim_unicode_ws(image_filename).empty()) return image_filename;
  std::string last = last_component(image_path);
  if (!last.empty() && is_valid_utf8(last)) return last;
  return "file";
}

// "." and ".." would be dot segments even percent-encoded (RFC 3986 section 6.2.2.2); no id is one.
std::optional<std::string> check_id(std::string_view id) {
  if (id == "." || id == "..") return "Netinkamas identifikatorius: " + std::string(id);
  return std::nullopt;
}

// `name` is a bare pointer, filled from string literals here; `value` is owned and is moved into
// the request.
struct FormText {
  const char* name;
  std::string value;
};

Result<Json> post_with_file(const UploadTarget& target, const std::string& url, std::vector<FormText> texts,
                            const std::string& image_path, const std::string& image_filename, uint64_t limit,
                            const char* too_large, std::chrono::milliseconds timeout) {
  // Type and size are read from the open descriptor, not from the path, so they belong to the very
  // file that is sent even if the path is replaced meanwhile.
  UniqueFd file(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return fail("Nepavyko skaityti: " + os_error_text(errno));
  // Opening a directory for reading succeeds on Linux, so it has to be refused explicitly.
  if (S_ISDIR(st.st_mode)) return fail("Nepavyko skaityti: " + os_error_text(EISDIR));
  // A file of exactly `limit` bytes is still accepted.
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(too_large);

  http::Request req;
  req.method = "POST";
  req.url = url;
  req.total_timeout = timeout;
  req.headers.emplace_back("Authorization", "Bearer " + target.token);
  for (auto& t : texts) {
    http::FormPart text_part;
    text_part.name = t.name;
    text_part.text = std::move(t.value);
    req.form.push_back(std::move(text_part));
  }
  http::FormPart part;
  part.name = "file";
  // The part only borrows the descriptor. `file` owns it and must stay alive until `send` has
  // returned.
  part.fd = file.get();
  part.fd_size = static_cast<uint64_t>(st.st_size);
  part.filename = chosen_file_name(image_filename, image_path);
  // The type follows the path on disk, not the shown name: "/tmp/x.png" sent as "photo" is still
  // image/png.
  part.content_type = upload_mime_type(image_path);
  req.form.push_back(std::move(part));

  auto response = http::send(req);
  if (!response) return fail(response.error());
  return upload_answer(response->status, response->body);
}

}  // namespace

// Only the last extension counts, in any letter case: "a.tar.PNG" is image/png. A name without a
// dot, a hidden file such as ".png" and an unlisted extension all get the general binary type.
std::string upload_mime_type(std::string_view path) {
  std::string last = last_component(path);
  auto dot = last.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = ascii_lower(std::string_view(last).substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},     {"webm", "video/webm"},
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},       {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},  {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

// Works byte by byte, so "a/ü" in UTF-8 becomes "a%2F%C3%BC". Encoding "/" keeps an id within its
// own path segment.
std::string percent_encode_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // `unsigned char` matters: a negative value would be invalid for `isalnum` and would index
  // outside `kHex`.
  for (unsigned char c : value) {
    bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '~' || c == '.';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: 0x2F gives "2" and "F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A body that `strict_body_value` rejects is returned as its failure, whatever the status.
Result<Json> upload_answer(long status, std::string_view body) {
  auto value = strict_body_value(body);
  if (!value) return value;
  Json v = mark_ok(std::move(*value), status);
  // An "error" sent by the server is kept; only an object without one gets a text made from the
  // status, with "klaida" where the status has no known phrase.
  if (v.is_object() && !is_success(status) && !v.contains("error")) {
    auto phrase = http::reason_phrase(status);
    v["error"] = "Serveris " + std::to_string(status) + " – " + std::string(phrase ? *phrase : "klaida");
  }
  return v;
}

Result<Json> post_message_with_file(const UploadTarget& target, const ChannelUpload& up, std::chrono::milliseconds timeout) {
  // The ids are checked before any file or network access. Percent-encoding could not help here,
  // because it leaves dots as they are.
  if (auto bad = check_id(up.server_id)) return fail(*bad);
  if (auto bad = check_id(up.channel_id)) return fail(*bad);
  std::string url = target.base_url + "/api/servers/" + percent_encode_segment(up.server_id) + "/channels/" +
                    percent_encode_segment(up.channel_id) + "/messages";
  // The same function names the file part later, so the form field and the part always agree.
  std::string name = chosen_file_name(up.image_filename, up.image_path);
  return post_with_file(target, url, {{"author", up.author}, {"text", up.text}, {"image_filename", name}}, up.image_path,
                        up.image_filename, kChannelUploadLimit, "Failas per didelis (max 100MB)", timeout);
}

Result<Json> post_dm_with_file(const UploadTarget& target, const DmUpload& up, std::chrono::milliseconds timeout) {
  if (auto bad = check_id(up.friend_id)) return fail(*bad);
  std::string url = target.base_url + "/api/dms/" + percent_encode_segment(up.friend_id) + "/messages";
  // A blank text is replaced by a placeholder, so a direct message never goes out with an empty
  // text; other text is sent untrimmed.
  std::string text = trim_unicode_ws(up.text).empty() ? std::string("(failas)") : up.text;
  std::string name = chosen_file_name(up.image_filename, up.image_path);
  return post_with_file(target, url, {{"text", std::move(text)}, {"image_filename", name}}, up.image_path,
                        up.image_filename, kDmUploadLimit, "Failas per didelis (max 15MB)", timeout);
}

namespace {

// Returns the values in the order of `keys` and stops at the first argument that fails, with its
// error.
template <size_t N>
Result<std::array<std::string, N>> read_texts(const Invocation& inv, const std::array<std::string_view, N>& keys) {
  std::array<std::string, N> out;
  for (size_t i = 0; i < N; ++i) {
    auto v = args::text(inv, keys[i]);
    if (!v) return fail(v.error());
    out[i] = std::move(*v);
  }
  return out;
}

}  // namespace

CommandResult cmd_post_message_with_file(const Invocation& inv) {
  // The order of the keys is the order in which `v[0]` to `v[5]` fill the upload below. All are
  // strings, so swapping two would still compile and send them in the wrong places.
  auto a = read_texts<6>(inv, {"serverId", "channelId", "author", "text", "imagePath", "imageFilename"});
  if (!a) return fail(a.error());
  auto ctx = auth_context();
  if (!ctx) return fail(ctx.error());
  auto& v = *a;
  return post_message_with_file({ctx->base_url, ctx->token}, {v[0], v[1], v[2], v[3], v[4], v[5]});
}

CommandResult cmd_post_dm_with_file(const Invocation& inv) {
  // As in the channel command, the key order must match the braces below; there is no author here.
  auto a = read_texts<4>(inv, {"friendId", "text", "imagePath", "imageFilename"});
  if (!a) return fail(a.error());
  auto ctx = auth_context();
  if (!ctx) return fail(ctx.error());
  auto& v = *a;
  return post_dm_with_file({ctx->base_url, ctx->token}, {v[0], v[1], v[2], v[3]});
}

}  // namespace quillamar
