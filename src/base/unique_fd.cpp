#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillamar {

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

int UniqueFd::close() noexcept {
  int old = release();
  if (old < 0) return 0;
  // No retry on EINTR: Linux has released the number already and a retry could close another's.
  return ::close(old) == 0 ? 0 : errno;
}

}  // namespace quillamar
