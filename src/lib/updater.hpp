#pragma once
// The updater: the update manifest (`fetch_latest_json`), the installer download with its minisign
// signature check and start (`download_and_run_installer`), and `open_update_folder`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar {

class Shell;

inline constexpr std::chrono::milliseconds kManifestTimeout{10'000};
inline constexpr std::chrono::milliseconds kInstallerTimeout{300'000};
inline constexpr std::string_view kInstallerFileName = "Quillamar_update_setup.exe";
inline constexpr uint64_t kInstallerMaxBytes = 2ull << 30;  // far above any installer

// The updater's public key: Base64 of a two-line minisign public-key file. A built-in default
// until the application context installs its own.
std::string updater_public_key();
void set_updater_public_key(std::string base64_key_file);

// Verifies a minisign signature file (the text itself, or that text Base64-encoded as a whole)
// over the file at `path`, with a key given as Base64 of the public-key file. Both the plain
// Ed25519 form ("Ed") and the prehashed BLAKE2b-512 form ("ED"), and the global signature over
// the signature and its trusted comment. The error says what failed.
Result<void> verify_minisign(const std::filesystem::path& path, std::string_view signature_file,
                             std::string_view public_key_b64);

// Reaps started programs when they end, so that none lingers as a zombie: one thread per child,
// owned here. stop() (and the destructor) ends the waiting and joins the threads; a child still
// running is left running and is no longer ours to reap (init takes it when we exit).
class ChildReaper {
 public:
  ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper();

  // Watches `pid`, a child of this process. False after stop() (the child is not watched).
  bool watch(pid_t pid);
  void stop();
  // Threads not yet joined (tests).
  size_t threads() const;

 private:
  struct Watch;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::list<std::unique_ptr<Watch>> watches_;
};

// The process's reaper; the application's shutdown stops it.
ChildReaper& child_reaper();

// Starts a program with its arguments (no shell) without waiting for it; child_reaper() reaps it.
using Launcher = std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& args)>;
Result<void> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// A Linux update is a Debian package, installed by the system's package installer.
inline constexpr std::string_view kPackageFileName = "Quillamar_update.deb";

enum class PackageInstall {
  Installed,       // apt-get installed it: the new version runs after a restart
  HandedToDesktop, // the desktop's software installer has it and asks the user itself
};

// Installs a downloaded package with the user's consent: `pkexec apt-get install -y FILE` (the
// system asks for the user's password) and waits for it; without pkexec the desktop's software
// installer is given the file (xdg-open). The programs are looked up in `search_path` (PATH's
// form). Blocks for the whole installation.
Result<PackageInstall> install_deb(const std::filesystem::path& deb, std::string_view search_path);
using PackageInstaller = std::function<Result<PackageInstall>(const std::filesystem::path& deb)>;
Result<PackageInstall> install_deb_from_path(const std::filesystem::path& deb);

struct InstallerOptions {
  std::filesystem::path folder;  // a private folder (mode 0700) of this user
  std::string public_key_b64;
  std::chrono::milliseconds timeout = kInstallerTimeout;
  Launcher launch = launch_detached;
  PackageInstaller install_package = install_deb_from_path;
};

// What became of a verified download: a Windows installer started, or a package installed.
struct InstallOutcome {
  std::optional<PackageInstall> package;  // set for a Debian package
};

// Downloads the installer into `folder`, verifies its signature over the bytes on disk, and
// starts it with "/S" "/R"; a URL naming a Debian package (".deb") is installed through
// `install_package` instead. A missing or bad signature deletes the file and starts nothing.
Result<InstallOutcome> download_and_run_installer(std::string_view url, const InstallerOptions& options);

// The manifest from `{base}/latest.json`; `base` already chosen (trimmed, without trailing "/").
boost::asio::awaitable<Result<Json>> fetch_manifest(std::string base, std::chrono::milliseconds timeout);

// The base URL for the manifest: `server_url` trimmed, else the configured or derived one
// (`configured`), each without trailing "/"; or the refusal text.
Result<std::string> manifest_base(std::string_view server_url, const std::optional<std::string>& configured);

// Opens the release installer folder of the project on the Desktop, or the Desktop itself, with
// the system's file browser; answers the opened path. `desktop` nullopt: "Nepavyko rasti darbastalio".
Result<Json> open_update_folder(Shell& app, const std::optional<std::filesystem::path>& desktop);

// Commands.
boost::asio::awaitable<CommandResult> cmd_fetch_latest_json(Invocation inv);
CommandResult cmd_download_and_run_installer(const Invocation& inv);
CommandResult cmd_open_update_folder(const Invocation& inv);
// Starts the app again once this process has ended: a small waiter (sh) watches our pid, then runs
// the program's file as installed now (after a package update the running image is the old one).
// The page then closes the window. Answers null.
CommandResult cmd_app_relaunch(const Invocation& inv);
// The program to start again: our executable's path, without the kernel's " (deleted)" mark of a
// replaced file.
std::filesystem::path relaunch_program(std::string_view proc_exe_link);

}  // namespace quillamar
