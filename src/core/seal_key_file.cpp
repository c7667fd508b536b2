#include "core/seal_key_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/unique_fd.hpp"

namespace varnhold {
namespace {

std::unexpected<Error> cannot_read(const std::filesystem::path& path, const std::string& reason,
                                   std::error_code code = {}) {
  return fail(fmt::format("cannot read seal key file {}: {}", path.string(), reason), code);
}

std::unexpected<Error> cannot_read(const std::filesystem::path& path, int error) {
  const std::error_code code(error, std::generic_category());
  return cannot_read(path, code.message(), code);
}

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Whether an access control list lets anyone but the owner and this process's
// own user read the file. systemd hands a service its credentials that way
// where the file system has access lists: owner root, mode 0400, and an entry
// for the service's user, which shows as group bits r (the list's mask).
// A list that cannot be read counts as open to others.
bool acl_lets_others_read(const unsigned char* list, std::size_t size) {
  const std::size_t entry_size = sizeof(posix_acl_xattr_entry);
  if (size < sizeof(posix_acl_xattr_header) ||
      (size - sizeof(posix_acl_xattr_header)) % entry_size != 0 ||
      le32(list) != POSIX_ACL_XATTR_VERSION) {
    return true;
  }
  const unsigned char* first = list + sizeof(posix_acl_xattr_header);
  const std::size_t count = (size - sizeof(posix_acl_xattr_header)) / entry_size;
  // Without a mask the group entry stands alone.
  unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* entry = first + i * entry_size;
    if (le16(entry) == ACL_MASK) mask = le16(entry + 2);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* entry = first + i * entry_size;
    const unsigned perm = le16(entry + 2);
    switch (le16(entry)) {
      case ACL_USER_OBJ:
      case ACL_MASK:
        break;
      case ACL_USER:
        if (le32(entry + 4) != ::geteuid() && (perm & mask & ACL_READ) != 0) return true;
        break;
      case ACL_GROUP_OBJ:
      case ACL_GROUP:
        if ((perm & mask & ACL_READ) != 0) return true;
        break;
      case ACL_OTHER:
        if ((perm & ACL_READ) != 0) return true;
        break;
      default:
        return true;
    }
  }
  return false;
}

// Whether the file's group or others may read it: its mode, or its access
// control list when it has one (the group bits are then the list's mask).
bool readable_by_others(int fd, const struct stat& st) {
  if ((st.st_mode & S_IROTH) != 0) return true;
  unsigned char list[1024];
  const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", list, sizeof list);
  if (n < 0) {
    // No list (or none possible on this file system): the mode says it all.
    if (errno == ENODATA || errno == ENOTSUP) return (st.st_mode & S_IRGRP) != 0;
    return true;
  }
  return acl_lets_others_read(list, static_cast<std::size_t>(n));
}

}  // namespace

Result<SealKey> read_seal_key_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the key's place must not hang start-up; it is
  // refused below as not a regular file.
  const UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!owned) return cannot_read(path, errno);
  const int fd = owned.get();

  // The checks look at the file that was opened, not at the name again.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot_read(path, errno);
  if (!S_ISREG(st.st_mode)) return cannot_read(path, "not a regular file");
  if (readable_by_others(fd, st)) {
    return fail(
        fmt::format("seal key file {} is readable by group or others (mode {:04o}); "
                    "chmod 600 it",
                    path.string(), st.st_mode & 07777));
  }

  // One byte more than a key, to tell a longer file from a key.
  std::uint8_t buffer[seal_key_size + 1];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      OPENSSL_cleanse(buffer, sizeof buffer);
      return cannot_read(path, error);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != seal_key_size) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    // The size on disk, so a long file is reported with its real length.
    const auto size = got > seal_key_size ? static_cast<std::uintmax_t>(st.st_size)
                                          : static_cast<std::uintmax_t>(got);
    return fail(
        fmt::format("seal key file {} holds {} bytes; a seal key is exactly {} random bytes",
                    path.string(), size, seal_key_size));
  }
  SealKey::Bytes bytes;
  std::copy(buffer, buffer + seal_key_size, bytes.begin());
  OPENSSL_cleanse(buffer, sizeof buffer);
  SealKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace varnhold
