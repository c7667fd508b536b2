/*
 * Checks which key files are accepted and the exact message for each refusal. Most tests write a
 * file with a chosen size, mode or access control list into a temporary directory, pass its path
 * to read_seal_key_file and look at the result. An accepted key is judged by use: what it seals
 * must open with a key built separately from the same bytes.
 */
#include "core/seal_key_file.hpp"

#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// A key file of `size` bytes with permission bits `mode`.
fs::path key_file(const TempDir& dir, std::size_t size, fs::perms mode) {
  std::string bytes(size, '\0');
  // The first 32 bytes run 1, 8, 15 up to 218, all different, so a shifted or reordered read gives
  // another key. ReadsThirtyTwoBytesThatOnlyTheOwnerMayRead repeats this formula; change both
  // together.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  dir.write("seal.key", bytes);
  // The mode is set after the write, because some cases leave the file read-only, and it replaces
  // whatever the umask gave.
  fs::permissions(dir / "seal.key", mode);
  return dir / "seal.key";
}

constexpr auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;

TEST(SealKeyFile, ReadsThirtyTwoBytesThatOnlyTheOwnerMayRead) {
  // As octal: 0600, 0400, 0620 and 0601. Group write and others' execute do not lead to a refusal;
  // the read bits decide.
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
  // The size must match exactly in both directions. A 32-byte key written out as hex has 64
  // characters, so it is refused for its size, not decoded.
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
    // The path differs on each run, so it is filled in here. Every expected text must contain
    // PATH: without it, find gives npos and replace throws.
    expected.replace(expected.find("PATH"), 4, path.string());
    EXPECT_EQ(key.error().message, expected);
  }
}

// An access control list as the kernel stores it: entries of (tag, permissions, id).
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
// Builds the value byte by byte, lowest byte first, so it does not depend on the machine's byte
// order or on struct padding. The version 2 becomes 02 00 00 00, and each entry adds 8 bytes, so a
// list of five entries is 44 bytes long.
std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string out;
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
  };
  put(2, 4);  // the list's version
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// systemd gives a service its credential as a file owned by root, mode 0400,
// with a list entry that lets the service's user read it, where the file
// system has access lists; the mode then shows the list's mask as group bits.
TEST(SealKeyFile, AccessControlListsCountAsTheyGrant) {
  const std::uint32_t me = ::geteuid();
  // The id for entries that name no particular user or group.
  const std::uint32_t none = 0xffffffff;
  const std::uint32_t stranger = me + 4242;
  struct Case {
    const char* name;
    std::vector<AclEntry> list;
    std::string mode;  // as shown; empty: accepted
  };
  // The mask limits named users, named groups and the owning group: an entry grants only what the
  // mask also holds. With a mask of 0 the stranger's read right is void and the file is accepted.
  // In the first case the mode shows 0440 because of the mask, yet the only extra reader is this
  // process's own user. Entries stay in this order of tags, and a list with a named entry needs a
  // mask, or the kernel refuses it.
  const Case cases[] = {
      {"this process's user named, as systemd does",
       {{ACL_USER_OBJ, ACL_READ, none},
        {ACL_USER, ACL_READ, me},
        {ACL_GROUP_OBJ, 0, none},
        {ACL_MASK, ACL_READ, none},
        {ACL_OTHER, 0, none}},
       ""},
      {"another user named, but the mask takes it away",
       {{ACL_USER_OBJ, ACL_READ | ACL_WRITE, none},
        {ACL_USER, ACL_READ, stranger},
        {ACL_GROUP_OBJ, 0, none},
        {ACL_MASK, 0, none},
        {ACL_OTHER, 0, none}},
       ""},
      {"another user may read",
       {{ACL_USER_OBJ, ACL_READ, none},
        {ACL_USER, ACL_READ, stranger},
        {ACL_GROUP_OBJ, 0, none},
        {ACL_MASK, ACL_READ, none},
        {ACL_OTHER, 0, none}},
       "0440"},
      {"a named group may read",
       {{ACL_USER_OBJ, ACL_READ, none},
        {ACL_GROUP_OBJ, 0, none},
        {ACL_GROUP, ACL_READ, stranger},
        {ACL_MASK, ACL_READ, none},
        {ACL_OTHER, 0, none}},
       "0440"},
      {"the owning group may read",
       {{ACL_USER_OBJ, ACL_READ, none},
        {ACL_USER, ACL_READ, me},
        {ACL_GROUP_OBJ, ACL_READ, none},
        {ACL_MASK, ACL_READ, none},
        {ACL_OTHER, 0, none}},
       "0440"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only a starting mode: setting the list below also rewrites the permission bits, with the
    // mask shown as the group's.
    const fs::path path = key_file(dir, 32, fs::perms::owner_read);
    const std::string list = acl_bytes(c.list);
    if (::setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
      // Skipping leaves the whole test, not just this case, since the other lists would meet the
      // same file system. Any other error is a failure.
      if (errno == ENOTSUP) GTEST_SKIP() << "no access control lists on this file system";
      FAIL() << "setxattr: " << std::strerror(errno);
    }
    auto key = read_seal_key_file(path);
    if (c.mode.empty()) {
      EXPECT_TRUE(key.has_value()) << key.error().message;
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message, "seal key file " + path.string() +
                                         " is readable by group or others (mode " + c.mode +
                                         "); chmod 600 it");
    }
  }
}

TEST(SealKeyFile, UnreadablePathsNameTheReason) {
  TempDir dir;
  auto missing = read_seal_key_file(dir / "nope.key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "cannot read seal key file " + (dir / "nope.key").string() +
                                         ": No such file or directory");

  // Linux lets a directory be opened for reading, so a failed open cannot be relied on to refuse
  // it; the message names the file's type.
  fs::create_directory(dir / "a-directory");
  auto directory = read_seal_key_file(dir / "a-directory");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message,
            "cannot read seal key file " + (dir / "a-directory").string() + ": not a regular file");

  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
  auto fifo = read_seal_key_file(dir / "a-fifo");  // refused at once, never waits for a writer
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message,
            "cannot read seal key file " + (dir / "a-fifo").string() + ": not a regular file");
}

}  // namespace
}  // namespace varnhold
