#include "core/seal_key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// A key file of `size` bytes with permission bits `mode`.
fs::path key_file(const TempDir& dir, std::size_t size, fs::perms mode) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  dir.write("seal.key", bytes);
  fs::permissions(dir / "seal.key", mode);
  return dir / "seal.key";
}

constexpr auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;

TEST(SealKeyFile, ReadsThirtyTwoBytesThatOnlyTheOwnerMayRead) {
  for (fs::perms mode : {owner_rw, fs::perms::owner_read, owner_rw | fs::perms::group_write,
                         owner_rw | fs::perms::others_exec}) {
    TempDir dir;
    const fs::path path = key_file(dir, 32, mode);
    auto key = read_seal_key_file(path);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    // The bytes read are the file's: a value sealed with them opens with a key made from the file.
    SealKey::Bytes expected;
    for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string sealed = seal(*key, "token", "ctx").value();
    EXPECT_EQ(unseal(SealKey(expected), sealed, "ctx"), "token");
  }
}

TEST(SealKeyFile, RefusesWithTheExactText) {
  struct Case {
    const char* name;
    std::size_t size;
    fs::perms mode;
    std::string error;  // "PATH" stands for the key file's path
  };
  const Case cases[] = {
      {"group may read", 32, owner_rw | fs::perms::group_read,
       "seal key file PATH is readable by group or others (mode 0640); chmod 600 it"},
      {"others may read", 32, owner_rw | fs::perms::others_read,
       "seal key file PATH is readable by group or others (mode 0604); chmod 600 it"},
      {"everyone may read", 32,
       fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
       "seal key file PATH is readable by group or others (mode 0444); chmod 600 it"},
      {"one byte short", 31, owner_rw,
       "seal key file PATH holds 31 bytes; a seal key is exactly 32 random bytes"},
      {"one byte more", 33, owner_rw,
       "seal key file PATH holds 33 bytes; a seal key is exactly 32 random bytes"},
      {"a hex key", 64, owner_rw,
       "seal key file PATH holds 64 bytes; a seal key is exactly 32 random bytes"},
      {"empty", 0, owner_rw,
       "seal key file PATH holds 0 bytes; a seal key is exactly 32 random bytes"},
      // Mode first: a wrong-sized file open to others is reported for its mode.
      {"both", 33, owner_rw | fs::perms::group_read,
       "seal key file PATH is readable by group or others (mode 0640); chmod 600 it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = key_file(dir, c.size, c.mode);
    auto key = read_seal_key_file(path);
    ASSERT_FALSE(key.has_value());
    std::string expected = c.error;
    expected.replace(expected.find("PATH"), 4, path.string());
    EXPECT_EQ(key.error().message, expected);
  }
}

TEST(SealKeyFile, UnreadablePathsNameTheReason) {
  TempDir dir;
  auto missing = read_seal_key_file(dir / "nope.key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cannot read seal key file " + (dir / "nope.key").string() +
                                         ": No such file or directory");

  fs::create_directory(dir / "a-directory");
  auto directory = read_seal_key_file(dir / "a-directory");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message,
            "cannot read seal key file " + (dir / "a-directory").string() + ": not a regular file");

  ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
  auto fifo = read_seal_key_file(dir / "a-fifo");  // refused at once, never waits for a writer
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message,
            "cannot read seal key file " + (dir / "a-fifo").string() + ": not a regular file");
}

}  // namespace
}  // namespace varnhold
