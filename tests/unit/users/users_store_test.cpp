/*
 * Runs UsersStore against real files, with a fresh temporary directory for each scenario. A test
 * usually writes users.toml text built by user_table, loads it through one of the two load
 * wrappers, and compares what the store reports with what is on disk. Expected texts are compared
 * byte for byte, so user_table has to keep the exact layout the store writes. Whether a file was
 * rewritten is judged by inode and modification time, which equal text alone cannot show.
 */
#include "users/users_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "users/api_keys.hpp"
#include "users/users_file.hpp"

namespace varnhold {
namespace {

namespace fs = std::filesystem;
using test::run_async;
using test::TempDir;

Result<UsersStore> load(const fs::path& path, std::ostream& out) {
  return run_async(UsersStore::load(path, out));
}

// For a path that exists: any output counts as a failure. EXPECT records it and goes on, so the
// caller still gets the result; ASSERT would not compile in a function that returns a value.
Result<UsersStore> load(const fs::path& path) {
  std::ostringstream out;
  auto store = load(path, out);
  EXPECT_EQ(out.str(), "") << "only a missing file prints anything";
  return store;
}

// Tells one written state of a file from another: replacing it by rename brings another inode even
// with the same text, and writing in place moves the modification time.
struct FileId {
  ino_t inode;
  struct timespec mtime;
  bool operator==(const FileId& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileId file_id(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return FileId{st.st_ino, st.st_mtim};
}

// Hash of kKey under kSalt: `printf '%s' "$salt" "$key" | sha256sum`.
const std::string kKey = "correct horse battery staple 0123456789";
// 27 characters: accepted by the store as it stands, although the salts it generates itself have
// 32.
const std::string kSalt = "NaCl-0123456789abcdefghijkl";
const std::string kHash = "d4742a970eb018efb6f766debdf4217ce14f3076bb5720c7080d3d789753c662";
// Both are canonical, 32 lowercase hex digits, and kAccount1 sorts before kAccount2, which the
// normalising test relies on.
const std::string kAccount1 = "0123456789abcdef0123456789abcdef";
const std::string kAccount2 = "fedcba9876543210fedcba9876543210";

// Renders one user as the store writes it. No blank line follows the table, so a canonical file of
// several users needs a newline between them. `uuids` is inserted as ready TOML text, which lets a
// test pass a wrong or unordered list. Nothing is escaped, so a quote in a name would break the
// document.
std::string user_table(const std::string& name, const std::string& hash, const std::string& salt,
                       const std::string& uuids, bool admin) {
  return "[[user]]\nusername = \"" + name + "\"\napi_key_hash = \"" + hash + "\"\nsalt = \"" +
         salt + "\"\nuuids = " + uuids + "\nadmin = " + (admin ? "true" : "false") + "\n";
}

// A canonical file: what the store itself would write.
std::string canonical_file() {
  // The hash and salt of bob are fillers of valid length that no test key is expected to match. He
  // shares kAccount1 with admin, so removing that account has to change both users.
  return user_table("admin", kHash, kSalt, "[\"" + kAccount1 + "\"]", true) + "\n" +
         user_table("bob", std::string(64, 'b'), std::string(32, 'B'),
                    "[\"" + kAccount1 + "\", \"" + kAccount2 + "\"]", false);
}

std::vector<std::string> names(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.username);
  return out;
}

// An absent file means a first start, not an error: the store creates one administrator, writes
// the file and prints the key. The test cuts the key out of the output, checks that the file does
// not contain it, and finds the user with it.
TEST(UsersStoreLoad, MissingFileCreatesTheFirstAdministratorOnce) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  std::ostringstream out;
  auto store = load(path, out);
  ASSERT_TRUE(store.has_value()) << store.error().message;

  const std::string prefix =
      "users.toml not found, creating default\nInitial admin API key (shown once): ";
  const std::string printed = out.str();
  ASSERT_TRUE(printed.starts_with(prefix)) << printed;
  ASSERT_TRUE(printed.ends_with("\n"));
  // The key lies between the prefix and the final newline, which is the 1 subtracted: 40
  // characters of key make the output 41 longer than the prefix. The asserts above must come
  // first, or the unsigned subtraction could wrap.
  const std::string key = printed.substr(prefix.size(), printed.size() - prefix.size() - 1);
  EXPECT_EQ(key.size(), 40u);
  EXPECT_EQ(key.find_first_not_of(alphanumeric_alphabet), std::string::npos);

  // Owner-only file holding exactly one administrator, without the key.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test::read_file(path);
  EXPECT_EQ(text.find(key), std::string::npos);
  auto document = parse_users_file(text);
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(document->user.size(), 1u);
  const User& admin = document->user[0];
  EXPECT_EQ(admin.username, "admin");
  EXPECT_TRUE(admin.admin);
  EXPECT_TRUE(admin.uuids.empty());
  EXPECT_EQ(admin.salt.size(), 32u);
  EXPECT_EQ(admin.api_key_hash.size(), 64u);
  EXPECT_EQ(store->list(), document->user);

  auto found = store->find_by_api_key(key);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->username, "admin");

  // The next start finds the file: nothing printed, nothing rewritten.
  const FileId before = file_id(path);
  auto again = load(path);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(file_id(path), before);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"users.toml"});
}

// Pins the order of a first start: the notice comes before the write, the key only after it
// succeeded. A key shown earlier would belong to a user that was never stored.
TEST(UsersStoreLoad, KeyIsNotPrintedWhenTheFirstWriteFails) {
  TempDir dir;
  std::ostringstream out;
  // The parent directory is absent, so the file counts as missing and the write that follows
  // cannot succeed.
  auto store = load(dir / "missing-dir" / "users.toml", out);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(out.str(), "users.toml not found, creating default\n");
}

// The counterpart of the next two tests, where loading has something to convert and must rewrite:
// here nothing differs from the store's own form, so even inode and time have to stay.
TEST(UsersStoreLoad, CanonicalFileIsNotRewritten) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  test::write_file(path, canonical_file());
  const FileId before = file_id(path);

  auto store = load(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ(file_id(path), before);
  EXPECT_EQ(test::read_file(path), canonical_file());
  EXPECT_EQ(names(store->list()), (std::vector<std::string>{"admin", "bob"}));
}

// A plain `api_key` is replaced by salt and hash, and the file is rewritten without it. The first
// user has no salt and gets a generated one of 32 characters. The second brings a salt, which is
// kept, and a hash of zeros, which is recomputed because the plain key takes precedence.
TEST(UsersStoreLoad, PlainTextKeyIsHashedAndTheFileRewritten) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  test::write_file(path,
                   "[[user]]\n"
                   "username = \"admin\"\n"
                   "api_key = \"" +
                       kKey +
                       "\"\n"
                       "uuids = []\n"
                       "admin = true\n"
                       "extra = \"dropped at the next write\"\n"
                       "\n"
                       "[[user]]\n"
                       "username = \"salted\"\n"
                       "api_key = \"" +
                       kKey +
                       "-2\"\n"
                       "salt = \"" +
                       kSalt +
                       "\"\n"
                       "api_key_hash = \"" +
                       std::string(64, '0') +
                       "\"\n"
                       "uuids = []\n"
                       "admin = false\n");
  auto store = load(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;

  const std::string text = test::read_file(path);
  // Searched with the equals sign, because `api_key` alone would also be found in `api_key_hash`.
  EXPECT_EQ(text.find("api_key ="), std::string::npos) << text;
  // Covers the second user's key too, since it begins with kKey.
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
  auto document = parse_users_file(text);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->user, store->list());
  EXPECT_EQ(document->user[0].salt.size(), 32u);
  EXPECT_EQ(document->user[1].salt, kSalt);
  EXPECT_EQ(document->user[1].api_key_hash, hash_api_key(kKey + "-2", kSalt));

  auto first = store->find_by_api_key(kKey);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->username, "admin");
  // The keys differ by their suffix, so each lookup shows that its user got the hash of the right
  // key.
  auto second = store->find_by_api_key(kKey + "-2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->username, "salted");
}

// Three entries stand for two accounts: kAccount2 in upper case with hyphens, kAccount1, and
// kAccount2 again. In canonical form that is 2, 1, 2, and both memory and file must end up with 1,
// 2.
TEST(UsersStoreLoad, AccountListsAreNormalisedAndTheFileRewritten) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  test::write_file(path, user_table("admin", kHash, kSalt,
                                    "[\"FEDCBA98-7654-3210-FEDC-BA9876543210\", \"" + kAccount1 +
                                        "\", \"" + kAccount2 + "\"]",
                                    true));
  auto store = load(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  const std::vector<std::string> expected = {kAccount1, kAccount2};
  EXPECT_EQ(store->list()[0].uuids, expected);
  EXPECT_EQ(
      test::read_file(path),
      user_table("admin", kHash, kSalt, "[\"" + kAccount1 + "\", \"" + kAccount2 + "\"]", true));
}

TEST(UsersStoreLoad, BrokenFilesFailWithTheirMessageAndStayUntouched) {
  struct Case {
    std::string text;
    std::string message;  // exact, or a fragment when `exact` is false
    bool exact;
  };
  const std::string admin = user_table("admin", kHash, kSalt, "[]", true);
  // An empty list has no administrator either, so the first row also fixes which of the two checks
  // reports. The name "x " has a valid length of 2 and is refused for its trailing space. The rows
  // with `exact` false pin only the part that names the missing key or the line.
  const Case cases[] = {
      {"user = []\n", "at least one user is required", true},
      {user_table("a", kHash, kSalt, "[]", false), "at least one admin is required", true},
      {admin + user_table("admin", kHash, kSalt, "[]", false), "usernames must be unique", true},
      {admin + user_table("x ", kHash, kSalt, "[]", false),
       "username must be between 1 and 64 characters", true},
      {user_table("admin", kHash, "short", "[]", true), "API key credentials are invalid", true},
      {user_table("admin", kHash, kSalt, "[\"not-a-uuid\"]", true), "invalid account UUID", true},
      {"[[user]]\nusername = \"admin\"\napi_key = \"short\"\nuuids = []\nadmin = true\n",
       "API key must be between 32 and 256 characters without control characters", true},
      {"[[user]]\nusername = \"admin\"\nadmin = true\n", "missing key `uuids`", false},
      {"[[user]\n", "line 1", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir / "users.toml";
    test::write_file(path, c.text);
    const FileId before = file_id(path);
    auto store = load(path);
    ASSERT_FALSE(store.has_value()) << c.text;
    if (c.exact) {
      EXPECT_EQ(store.error().message, c.message) << c.text;
    } else {
      EXPECT_NE(store.error().message.find(c.message), std::string::npos)
          << c.text << " -> " << store.error().message;
    }
    EXPECT_EQ(file_id(path), before);
    EXPECT_EQ(test::read_file(path), c.text);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"users.toml"});
  }
}

// A directory in the file's place must give an error and not pass for a missing file, which would
// start the creation of an administrator. Unlike removed read permission, this fails for root as
// well.
TEST(UsersStoreLoad, UnreadableFileIsALoadError) {
  TempDir dir;
  fs::create_directory(dir / "users.toml");
  auto store = load(dir / "users.toml");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, std::errc::is_a_directory);
}

// Names are compared exactly, so "admin" and "Admin" are two users and do not break the uniqueness
// rule.
TEST(UsersStoreLookups, FirstMatchInFileOrder) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  // Both users hold the same key (a hand-edited file); the first one wins.
  test::write_file(path, user_table("admin", kHash, kSalt, "[]", true) + "\n" +
                             user_table("twin", hash_api_key(kKey, std::string(20, 't')),
                                        std::string(20, 't'), "[]", false) +
                             "\n" + user_table("Admin", std::string(64, 'c'), kSalt, "[]", false));
  auto store = load(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;

  for (int lookup = 0; lookup < 2; ++lookup) {  // found by the scan, then remembered
    auto by_key = store->find_by_api_key(kKey);
    ASSERT_TRUE(by_key.has_value());
    EXPECT_EQ(by_key->username, "admin");
  }
  // Neither a longer key that begins with a valid one nor an empty key may match.
  EXPECT_FALSE(store->find_by_api_key(kKey + "x").has_value());
  EXPECT_FALSE(store->find_by_api_key("").has_value());

  auto by_name = store->find_by_name("Admin");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_FALSE(by_name->admin);
  EXPECT_FALSE(store->find_by_name("admin ").has_value());
  EXPECT_FALSE(store->find_by_name("nobody").has_value());
  EXPECT_EQ(names(store->list()), (std::vector<std::string>{"admin", "twin", "Admin"}));
}

// A key that was found once is remembered, but never past a change of the users.
TEST(UsersStoreLookups, ChangedOrRemovedKeysFailOnTheNextLookup) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  const std::string bot_key = "BotKey" + std::string(34, 'b');
  const std::string new_key = "NewKey" + std::string(34, 'n');
  test::write_file(path, user_table("admin", kHash, kSalt, "[]", true) + "\n" +
                             user_table("bot", hash_api_key(bot_key, std::string(20, 's')),
                                        std::string(20, 's'), "[]", false));
  auto store = load(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  // Repeated so that the key is already remembered when the user changes; otherwise the checks
  // below would not show that a remembered key is dropped.
  for (int lookup = 0; lookup < 3; ++lookup) {
    EXPECT_EQ(store->find_by_api_key(bot_key)->username, "bot");
  }
  // Re-keyed: the old key fails at once, the new one works.
  ASSERT_TRUE(run_async(store->upsert("bot", new_key, {}, false)).has_value());
  EXPECT_FALSE(store->find_by_api_key(bot_key).has_value());
  EXPECT_EQ(store->find_by_api_key(new_key)->username, "bot");
  EXPECT_EQ(store->find_by_api_key(new_key)->username, "bot");
  // Promoted: the copy handed out is the current record.
  ASSERT_TRUE(run_async(store->upsert("bot", std::nullopt, {}, true)).has_value());
  // Passing no key to upsert kept the stored one, so new_key still finds the user.
  EXPECT_TRUE(store->find_by_api_key(new_key)->admin);
  // Removed: the key fails at once.
  ASSERT_TRUE(run_async(store->remove_by_name("bot")).value());
  EXPECT_FALSE(store->find_by_api_key(new_key).has_value());
  EXPECT_EQ(store->find_by_api_key(kKey)->username, "admin");
}

// The handle a request holds is the user as found: changing or removing the
// user publishes a new document and leaves the one the handle keeps intact.
TEST(UsersStoreLookups, HandleOutlivesChangesOfItsUser) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  const std::string bot_key = "BotKey" + std::string(34, 'b');
  test::write_file(path, user_table("admin", kHash, kSalt, "[]", true) + "\n" +
                             user_table("bot", hash_api_key(bot_key, std::string(20, 's')),
                                        std::string(20, 's'), "[\"" + kAccount1 + "\"]", false));
  auto store = load(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  const UserHandle by_key = store->user_by_api_key(bot_key);
  const UserHandle by_name = store->user_by_name("bot");
  ASSERT_NE(by_key, nullptr);
  ASSERT_NE(by_name, nullptr);
  // Equal addresses, not just equal contents: a handle points at the document's record instead of
  // a copy.
  EXPECT_EQ(by_key.get(), by_name.get()) << "both point into the same snapshot";
  EXPECT_EQ(store->user_by_api_key(kKey + "x"), nullptr);
  EXPECT_EQ(store->user_by_name("nobody"), nullptr);

  ASSERT_TRUE(run_async(store->upsert("bot", std::nullopt, {kAccount2}, true)).has_value());
  const UserHandle changed = store->user_by_api_key(bot_key);
  ASSERT_NE(changed, nullptr);
  EXPECT_TRUE(changed->admin);
  ASSERT_TRUE(run_async(store->remove_by_name("bot")).value());
  EXPECT_EQ(store->user_by_api_key(bot_key), nullptr);
  EXPECT_EQ(store->user_by_name("bot"), nullptr);

  for (const UserHandle& held : {by_key, by_name}) {
    EXPECT_EQ(held->username, "bot");
    EXPECT_FALSE(held->admin);
    EXPECT_EQ(held->uuids, (std::vector<std::string>{kAccount1}));
    // The old record still verifies the key by itself, although a new lookup no longer finds the
    // user.
    EXPECT_TRUE(api_key_matches(bot_key, *held));
  }
  // This handle was taken between the two changes and keeps that middle state.
  EXPECT_TRUE(changed->admin);
  EXPECT_EQ(changed->uuids, (std::vector<std::string>{kAccount2}));
}

// Only the account goes, the users stay: admin is left with an empty list, bob with kAccount2.
TEST(UsersStoreRemoveAccountUuid, RemovesFromEveryUserAndWrites) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  test::write_file(path, canonical_file());
  auto store = load(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  const UsersStore copy = *store;  // a handle: copies see the change too

  auto removed = run_async(store->remove_account_uuid(kAccount1));
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  const std::string expected = user_table("admin", kHash, kSalt, "[]", true) + "\n" +
                               user_table("bob", std::string(64, 'b'), std::string(32, 'B'),
                                          "[\"" + kAccount2 + "\"]", false);
  EXPECT_EQ(test::read_file(path), expected);
  EXPECT_TRUE(copy.list()[0].uuids.empty());
  EXPECT_EQ(copy.list()[1].uuids, std::vector<std::string>{kAccount2});

  // Written even when nothing changes.
  const FileId before = file_id(path);
  auto again = run_async(store->remove_account_uuid(kAccount1));
  ASSERT_TRUE(again.has_value());
  // A new inode shows that the file was replaced, not written in place.
  EXPECT_NE(file_id(path).inode, before.inode);
  EXPECT_EQ(test::read_file(path), expected);
}

// The new users may be published only after the write succeeded. Published earlier, they would
// stay in memory after a failure and disagree with the file.
TEST(UsersStoreRemoveAccountUuid, FailedWriteChangesNeitherMemoryNorFile) {
  TempDir dir;
  fs::create_directory(dir / "state");
  const fs::path path = dir / "state" / "users.toml";
  test::write_file(path, canonical_file());
  auto store = load(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  const std::vector<User> before = store->list();

  // With the directory gone (even root cannot write there), the write fails.
  fs::rename(dir / "state", dir / "moved");
  auto removed = run_async(store->remove_account_uuid(kAccount1));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(store->list(), before);
  auto bob = store->find_by_name("bob");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(bob->uuids, (std::vector<std::string>{kAccount1, kAccount2}));

  // The file moved along with its directory, so bringing it back allows both the check of its text
  // and the retry.
  fs::rename(dir / "moved", dir / "state");
  EXPECT_EQ(test::read_file(path), canonical_file());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"state"});

  // The writer lock was released: the next change goes through.
  auto retried = run_async(store->remove_account_uuid(kAccount1));
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  EXPECT_EQ(parse_users_file(test::read_file(path))->user, store->list());
}

// Each removal builds on the current users. If two threads started from the same document, the
// later one would bring back the account the earlier had removed, and a UUID would be left at the
// end.
TEST(UsersStoreRemoveAccountUuid, ConcurrentChangesFromManyThreadsAreSerialised) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  std::string uuids = "[";
  std::vector<std::string> all;
  // Makes 16 UUIDs that differ in the last digit, 0 to f, and collects them as TOML text with a
  // comma before each entry but the first.
  for (int i = 0; i < 16; ++i) {
    std::string uuid(32, '0');
    uuid[31] = "0123456789abcdef"[i];
    all.push_back(uuid);
    uuids += (i ? ", \"" : "\"") + uuid + "\"";
  }
  uuids += "]";
  test::write_file(path, user_table("admin", kHash, kSalt, uuids, true) + "\n" +
                             user_table("bob", kHash, kSalt, uuids, false));
  auto loaded = load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  const UsersStore store = *loaded;

  // Four threads, each with its own io_context, remove four UUIDs each.
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 4; ++k) {
        // Thread t removes the indices t * 4 to t * 4 + 3, for t = 2 those from 8 to 11, so the
        // threads share no UUID and together cover all 16.
        auto done = run_async(store.remove_account_uuid(all[static_cast<std::size_t>(t * 4 + k)]));
        if (!done) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  for (const User& user : store.list()) EXPECT_TRUE(user.uuids.empty()) << user.username;
  // The file must hold the last published users, so writes have to land in the order of the
  // changes.
  EXPECT_EQ(parse_users_file(test::read_file(path))->user, store.list());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"users.toml"});
}

// Saving works from memory and needs no existing file: removed after the load, it comes back with
// the same text.
TEST(UsersStoreSave, WritesTheCurrentDocument) {
  TempDir dir;
  const fs::path path = dir / "users.toml";
  test::write_file(path, canonical_file());
  auto store = load(path);
  ASSERT_TRUE(store.has_value());
  fs::remove(path);
  auto saved = run_async(store->save());
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(test::read_file(path), canonical_file());
}

}  // namespace
}  // namespace varnhold
