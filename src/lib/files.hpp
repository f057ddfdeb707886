#pragma once
// Local file commands for the page (size, chunked read, whole small file as a data URL, the attach
// dialog, opening with the default program) and saving received files and images.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quillamar {

class Shell;

inline constexpr uint64_t kChunkLimit = 262'144;
inline constexpr uint64_t kImageFileLimit = 26'214'400;

// Names inside page-supplied paths follow the Windows rules: "\" and "/" both separate, a drive
// prefix is no component, "." components vanish and a path ending in ".." has no last component.
std::optional<std::string> path_last_component(std::string_view path);
// Text after the last "." of the last component; none for no dot or a leading-only dot.
std::optional<std::string> path_extension(std::string_view path);
std::string image_file_mime_type(std::string_view path);

Result<uint64_t> get_file_size(const std::string& path);
Result<std::string> read_file_chunk(const std::string& path, uint64_t offset, uint64_t length);
// [data URL, file name]
Result<std::pair<std::string, std::string>> read_image_file(const std::string& path);
std::optional<std::string> pick_file_for_message(Shell& app);
Result<void> open_file(Shell& app, const std::string& path);

// Documents (else Downloads) / Quillamar / Received, created on every call.
Result<std::filesystem::path> received_files_dir();

// A name from outside (a peer, a URL, a service) reduced to one plain file name: only the last
// component counts; names with ":", control characters, invalid UTF-8, or nothing left become
// "received_file"; reserved device names (CON, NUL, COM1 ...) get a leading "_".
std::string neutralise_file_name(std::string_view suggested);
// The first free name in `folder`: name, then stem_1.ext, stem_2.ext ... (files and folders count).
std::filesystem::path unique_save_path(const std::filesystem::path& folder, std::string_view suggested);

Result<std::string> start_p2p_receive(const std::string& suggested_filename);
Result<void> append_p2p_chunk(const std::string& path, const std::string& base64_chunk);
Result<void> append_p2p_chunks(const std::string& path, const std::vector<std::string>& base64_chunks);
Result<std::string> save_p2p_file_to_quillamar_folder(const std::string& base64_data, const std::string& suggested_filename);
Result<std::string> save_p2p_file_to_downloads(const std::string& base64_data, const std::string& suggested_filename);
boost::asio::awaitable<Result<std::optional<std::string>>> save_p2p_file(std::shared_ptr<Shell> app, std::string base64_data,
                                                                         std::string suggested_filename);
boost::asio::awaitable<Result<void>> save_image(std::shared_ptr<Shell> app, std::string image_base64, std::string default_name);

// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace quillamar
