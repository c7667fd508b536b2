#include "state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/blocking.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace varnhold {
namespace fs = std::filesystem;

namespace {

// Makes the rename itself durable. Best effort: the data is already safe in
// the renamed file, so a failure here is not worth failing the write for.
void sync_directory(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<fs::path> temporary_path(const fs::path& path) {
  fs::path name = path.filename();
  std::string text = name.native();
  if (text.empty() || text == "." || text == ".." || !text::is_utf8(text)) {
    return fail("state path has no file name", std::make_error_code(std::errc::invalid_argument));
  }
  fs::path tmp = path;
  tmp.replace_filename("." + text + "." + std::to_string(random_u64()) + ".tmp");
  return tmp;
}

Result<void> atomic_write_sync(const fs::path& path, std::string_view contents) {
  auto tmp = temporary_path(path);
  if (!tmp) return std::unexpected(tmp.error());

  // Owner-only: the state files hold secrets (key hashes, account tokens).
  int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_code());

  std::error_code failure;
  if (!write_all(fd, contents) || ::fsync(fd) != 0) failure = errno_code();
  if (::close(fd) != 0 && !failure) failure = errno_code();
  if (!failure && ::rename(tmp->c_str(), path.c_str()) != 0) failure = errno_code();
  if (failure) {
    ::unlink(tmp->c_str());
    return fail(failure);
  }
  sync_directory(path);
  return {};
}

boost::asio::awaitable<Result<void>> atomic_write(fs::path path, std::string contents) {
  co_return co_await run_blocking(
      [&path, &contents]() { return atomic_write_sync(path, contents); });
}

}  // namespace varnhold
