/*
 * Opens a path below a directory descriptor, either letting openat2 enforce the boundary or
 * opening first and comparing real paths afterwards. In automatic mode the kernel is tried first,
 * and an ENOSYS or EPERM is checked by a probe on the directory. A confirmed refusal is remembered
 * for the whole process, so later automatic calls go straight to the comparison.
 */
#include "http/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

namespace varnhold::http {

namespace {

// Set once openat2 has been found missing (old kernel, or a seccomp filter
// that answers ENOSYS or EPERM for system calls it does not know).
std::atomic<bool> openat2_missing{false};

int open_by_kernel(int root_fd, const char* relative, int flags) {
  // Zeroed because openat2 rejects a nonzero mode when the flags create no file.
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root_fd, relative, &how, sizeof how));
}

bool openat2_refused(int root_fd) {
  // O_PATH needs no read permission on the directory, so a refusal here speaks of the system call
  // itself.
  const int probe = open_by_kernel(root_fd, ".", O_PATH);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return errno == ENOSYS || errno == EPERM;
}

std::string real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  // readlink does not report truncation, so a result that fills the buffer counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

bool lies_within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  // The separator test keeps "/srv/www2" out of "/srv/www"; equality is tested first, so the index
  // stays inside path.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

int open_and_check(int root_fd, const char* relative, int flags) {
  const int fd = ::openat(root_fd, relative, flags | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::string root = real_path_of(root_fd);
  const std::string path = real_path_of(fd);
  if (root.empty() || path.empty() || !lies_within(path, root)) {
    ::close(fd);
    // Set after close, which may change errno.
    errno = root.empty() || path.empty() ? ENOTRECOVERABLE : EXDEV;
    return -1;
  }
  return fd;
}

}  // namespace

int open_beneath(int root_fd, const char* relative, int flags, BeneathMode mode) {
  if (mode == BeneathMode::proc_check) return open_and_check(root_fd, relative, flags);
  if (mode == BeneathMode::automatic && openat2_missing.load(std::memory_order_relaxed)) {
    return open_and_check(root_fd, relative, flags);
  }
  const int fd = open_by_kernel(root_fd, relative, flags);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  // EPERM may be the file's own answer rather than a filter's: the directory
  // itself tells them apart.
  const int error = errno;
  if (!openat2_refused(root_fd)) {
    errno = error;
    return -1;
  }
  if (mode == BeneathMode::kernel) {
    errno = ENOSYS;
    return -1;
  }
  openat2_missing.store(true, std::memory_order_relaxed);
  return open_and_check(root_fd, relative, flags);
}

}  // namespace varnhold::http
