/*
 * Checks that state files are replaced whole or left as they were. The write goes through a
 * freshly numbered temporary file next to the target, which is then renamed over it; staying in
 * one directory keeps the rename within one filesystem. The tests run the coroutine to its end in
 * a scratch directory and list that directory afterwards, after failures too, to show that no
 * temporary file stays behind.
 */
#include "state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
namespace fs = std::filesystem;
using test::run_async;
using test::TempDir;

TEST(TemporaryPath, IsAHiddenSiblingWithAFreshNumber) {
  auto a = temporary_path("dir/accounts_cache.json");
  auto b = temporary_path("dir/accounts_cache.json");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->parent_path(), "dir");
  // The number is decimal without leading zeros and at most 20 digits, enough for any unsigned
  // 64-bit value.
  std::regex form(R"(\.accounts_cache\.json\.(0|[1-9][0-9]{0,19})\.tmp)");
  EXPECT_TRUE(std::regex_match(a->filename().string(), form)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(TemporaryPath, RefusesPathsWithoutAFileName) {
  // A trailing slash leaves an empty file name and ".." names a directory. The last entry is not
  // valid UTF-8 and gets the same error.
  for (const char* path : {"", "/", "dir/..", "..", "dir/", "bad\xff"}) {
    auto result = temporary_path(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message, "state path has no file name") << path;
    EXPECT_EQ(result.error().code, std::errc::invalid_argument);
  }
}

TEST(AtomicWrite, WritesExactBytesOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The length of 17 is explicit because the content holds a NUL after its first nine bytes.
  std::string bytes("line one\n\0binary\xff", 17);
  ASSERT_TRUE(run_async(atomic_write(dir / "users.toml", bytes)));
  EXPECT_EQ(dir.read("users.toml"), bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"users.toml"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "users.toml").c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Replacing keeps nothing of the old content; empty contents give an empty file.
  ASSERT_TRUE(run_async(atomic_write(dir / "users.toml", "")));
  EXPECT_EQ(dir.read("users.toml"), "");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"users.toml"});
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  fs::create_directory(dir / "target");
  dir.write("target/keep", "old");
  // Only the final rename can fail here, since the parent directory is writable, so this covers
  // the removal of a temporary file already written.
  auto result = run_async(atomic_write(dir / "target", "new"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, std::errc::is_a_directory);
  EXPECT_EQ(dir.read("target/keep"), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
}

TEST(AtomicWrite, MissingDirectoryFailsWithNotFoundAndCreatesNothing) {
  TempDir dir;
  // The temporary file belongs in the same missing directory, so the write fails before anything
  // exists.
  auto result = run_async(atomic_write(dir / "missing" / "config.toml", "x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(AtomicWrite, PathWithoutFileNameTouchesNothing) {
  TempDir dir;
  auto result = run_async(atomic_write(dir.path() / "..", "x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "state path has no file name");
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace varnhold
