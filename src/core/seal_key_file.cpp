#include "core/seal_key_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

}  // namespace

Result<SealKey> read_seal_key_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the key's place must not hang start-up; it is
  // refused below as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return cannot_read(path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The checks look at the file that was opened, not at the name again.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot_read(path, errno);
  if (!S_ISREG(st.st_mode)) return cannot_read(path, "not a regular file");
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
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
