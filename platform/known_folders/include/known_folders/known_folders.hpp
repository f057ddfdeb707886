#pragma once
// The system's known folders. On Linux: the XDG base and user directories.
//
// Who runs what: any thread may call these; they read the environment and, for the user
// directories, one small file, and private_temp() makes its folder once per process. Nothing is
// cached except that folder; no call blocks on more than the local disk.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillamar::known_folders {

// $XDG_CONFIG_HOME (else ~/.config): the roaming application-data base.
std::filesystem::path roaming_app_data();
// $XDG_DATA_HOME (else ~/.local/share): the local application-data base.
std::filesystem::path local_app_data();
// The XDG user directories (user-dirs.dirs), else ~/Documents and ~/Downloads; nullopt without HOME.
std::optional<std::filesystem::path> documents();
std::optional<std::filesystem::path> downloads();
// A private folder (mode 0700) made with mkdtemp under $TMPDIR or /tmp, once per process.
std::filesystem::path private_temp();

// The application's folders: roaming / local application data joined with the identifier.
inline constexpr std::string_view kAppIdentifier = "com.quillamar.app";
inline std::filesystem::path app_roaming() { return roaming_app_data() / kAppIdentifier; }
inline std::filesystem::path app_local() { return local_app_data() / kAppIdentifier; }
// The application's data folder (roaming application data joined with the identifier), created
// when missing. The error is the system's description, "… (os error N)", or "unknown path".
std::expected<std::filesystem::path, std::string> app_data_dir();
// The log folder: under the local application data.
inline std::filesystem::path app_log_dir() { return app_local() / "logs"; }

}  // namespace quillamar::known_folders
