/*
 * Checks reading whole files and writing whole buffers against a real temporary directory. A read
 * has three outcomes: the bytes, an empty optional for a missing file, or an error with the
 * system's code and text. The write test goes through a raw descriptor and reads its result back
 * with `read_file`.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
using test::TempDir;

TEST(ReadFile, GivesTheExactBytesOrNoneWhenMissing) {
  TempDir dir;
  // Larger than one read, with a NUL and a byte that is not UTF-8.
  std::string bytes(40000, 'x');
  // The explicit length keeps the text from ending at its leading NUL.
  bytes += std::string("\0\xff end", 6);
  dir.write("big", bytes);
  dir.write("empty", "");

  auto big = read_file(dir / "big");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  ASSERT_TRUE(big->has_value());
  EXPECT_EQ(**big, bytes);

  auto empty = read_file(dir / "empty");
  // An empty file still holds a value, which sets it apart from a missing one.
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, "");

  auto missing = read_file(dir / "missing.toml");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
}

TEST(ReadFile, UnreadablePathsAreErrorsWithTheSystemText) {
  TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string name;
    std::errc code;
  };
  // `file/below` fails because a regular file stands where a directory is needed, so it is an
  // error, while `missing/below` only counts as absent.
  const Case cases[] = {
      {"folder", std::errc::is_a_directory},
      {"file/below", std::errc::not_a_directory},
      {"missing/below", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    auto result = read_file(dir / c.name);
    // ENOENT for any part of the path counts as "no file".
    if (c.code == std::errc::no_such_file_or_directory) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_FALSE(result->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, std::make_error_code(c.code).message()) << c.name;
  }
}

TEST(WriteAll, WritesEveryByteOrSaysWhyNot) {
  TempDir dir;
  // Large, with a NUL.
  std::string bytes(200000, 'y');
  bytes += std::string("\0end", 4);
  const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_all(fd, bytes));
  EXPECT_TRUE(write_all(fd, ""));
  ::close(fd);
  auto written = read_file(dir / "out");
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_TRUE(**written == bytes);

  // Writing to a descriptor opened for reading fails whatever the file's permissions are.
  const int read_only = ::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_FALSE(write_all(read_only, "x"));
  // The code has to be read before `close`, which may change errno.
  EXPECT_EQ(errno_code(), std::errc::bad_file_descriptor);
  ::close(read_only);
}

}  // namespace
}  // namespace varnhold
