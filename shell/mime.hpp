#pragma once
// The content type the asset scheme answers for a page file, by its extension.
#include <string_view>

namespace quillamar::shell {

// Lower-case match on the last extension of the key's last segment; "application/octet-stream"
// for anything unknown. Text types carry "charset=utf-8" (the page's files are UTF-8).
std::string_view mime_type_for(std::string_view key);

}  // namespace quillamar::shell
