#include "base/fs_atomic.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace quillamar {
namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixLength = 6;  // the XXXXXX of mkstemp

std::atomic<AtomicWriteObserver> g_observer{nullptr};

void observe(AtomicWriteStep step, const std::filesystem::path& target) {
  if (auto f = g_observer.load(std::memory_order_acquire)) f(step, target);
}

// A temporary file is created, then locked: a writer that dies loses the lock, which is how the
// upkeep tells an abandoned file from one being written. A file the upkeep removed in between
// (locked, found unlinked) is given up and another is made.
Result<UniqueFd> create_locked_temp(std::string& name, const std::string& tmpl) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = tmpl;
    UniqueFd fd(::mkstemp(name.data()));  // mkstemp creates the file 0600
    if (!fd) return fail(std::strerror(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::unlink(name.c_str());
        return fail(std::strerror(err));
      }
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
  }
  return fail(std::strerror(EAGAIN));
}

}  // namespace

void set_atomic_write_observer(AtomicWriteObserver observer) { g_observer.store(observer, std::memory_order_release); }

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string tmpl = (dir / ("." + path.filename().string() + std::string(kTempMarker) + "XXXXXX")).string();
  std::string tmp;
  auto created = create_locked_temp(tmp, tmpl);
  if (!created) return fail(created.error());
  UniqueFd fd = std::move(*created);
  observe(AtomicWriteStep::temp_created, path);
  auto fail_with = [&](int err) -> Result<void> {
    ::unlink(tmp.c_str());
    fd.reset();
    return fail(std::strerror(err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail_with(errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_with(errno);
  observe(AtomicWriteStep::temp_written, path);
  // The lock is held until the rename is done, so the upkeep never takes a file about to be renamed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail_with(errno);
  if (int err = fd.close(); err != 0) return fail(std::strerror(err));
  // The rename is durable only once the folder itself is synced.
  if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) ::fsync(dir_fd.get());
  observe(AtomicWriteStep::renamed, path);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(std::strerror(errno));
  return ss.str();
}

Result<void> make_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return fail(std::strerror(errno));
  return {};
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  // Each missing folder is made by mkdir with 0700 itself: a folder made wider and narrowed
  // afterwards would be open to others in between.
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    struct stat st {};
    if (::stat(so_far.c_str(), &st) == 0) continue;
    if (::mkdir(so_far.c_str(), kPrivateDirMode) == 0 || errno == EEXIST) continue;
    return fail(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
  return make_private(dir);
}

bool is_atomic_write_temp_name(std::string_view name) {
  if (name.size() < 1 + 1 + kTempMarker.size() + kTempSuffixLength || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kTempSuffixLength);
  for (char c : suffix)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return name.substr(name.size() - kTempSuffixLength - kTempMarker.size(), kTempMarker.size()) == kTempMarker;
}

size_t remove_abandoned_temp_files(const std::filesystem::path& dir) {
  size_t removed = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!is_atomic_write_temp_name(name)) continue;
    const std::filesystem::path p = dir / std::string(name);
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat held {}, now {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
    // Still the same file under that name (not renamed into place and the name reused)?
    if (::lstat(p.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace quillamar
