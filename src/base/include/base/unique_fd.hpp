#pragma once
// The one owner of a POSIX file descriptor: closes it when it goes, moves but never copies (two
// owners would close one number twice, the second time perhaps someone else's file).
#include <utility>

namespace quillamar {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its error is lost) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and answers 0 or the errno of close(): a write may fail only here (NFS, quota),
  // so a file that must be complete is closed this way. The descriptor is gone either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quillamar
