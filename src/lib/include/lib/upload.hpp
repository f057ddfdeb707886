#pragma once
// Messages with an attached file: `post_message_with_file` (a server's channel) and
// `post_dm_with_file` (a direct conversation), each one multipart POST to the service.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar {

inline constexpr uint64_t kChannelUploadLimit = 104'857'600;  // 100 MiB, inclusive
inline constexpr uint64_t kDmUploadLimit = 15'728'640;        // 15 MiB, inclusive
inline constexpr std::chrono::milliseconds kUploadTimeout{60'000};

// The MIME type sent with a file, from the extension of the path's last component.
std::string upload_mime_type(std::string_view path);

// A value put into a request path as one segment (RFC 3986 section 3.3): everything but the
// unreserved characters is percent-encoded. The uploads refuse the ids "." and "..".
std::string percent_encode_segment(std::string_view value);

struct UploadTarget {
  std::string base_url;  // without trailing "/"
  std::string token;
};

struct ChannelUpload {
  std::string server_id, channel_id, author, text, image_path, image_filename;
};
struct DmUpload {
  std::string friend_id, text, image_path, image_filename;
};

// The bodies, on a copied base URL and token; `timeout` bounds the whole exchange.
Result<Json> post_message_with_file(const UploadTarget& target, const ChannelUpload& up,
                                    std::chrono::milliseconds timeout = kUploadTimeout);
Result<Json> post_dm_with_file(const UploadTarget& target, const DmUpload& up,
                               std::chrono::milliseconds timeout = kUploadTimeout);

// The answer for one response: strict UTF-8, {} for what does not parse, "ok", and the
// "Serveris {} – {}" error of a refusal without an "error" of the service's.
Result<Json> upload_answer(long status, std::string_view body);

// Commands (synchronous): arguments as the page sends them.
CommandResult cmd_post_message_with_file(const Invocation& inv);
CommandResult cmd_post_dm_with_file(const Invocation& inv);

}  // namespace quillamar
