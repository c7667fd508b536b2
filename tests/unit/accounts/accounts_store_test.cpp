/*
 * Checks that the account store keeps its in-memory list and its JSON cache file equal through
 * loads, changes, failures and concurrent use. Most tests write a file by hand, load a store from
 * it, change it through set_account or remove, and then compare snapshot(), the file's exact bytes
 * and write_count(). Copies of a store share one list, one file and one set of refresh locks,
 * which several tests use by changing one copy and reading another. The failure tests break the
 * file system around a single change and restore it before checking anything.
 */
#include "accounts/accounts_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::run_async;
using test::TempDir;

// A record whose profile id is `hex` (32 digits) and whose tokens carry `tag`.
CachedAccount account(const std::string& hex, const std::string& cache_key,
                      const std::string& tag = "t") {
  // The expiry times 100, 200 and 300 differ, so that a mix-up between the three token parts would
  // show in a comparison.
  CachedAccount a;
  a.cache_key = cache_key;
  a.msa = {100, {"bearer", 3600, "scope", "msa-" + tag, "refresh-" + tag, "user"}};
  a.xbl = {200, {"xbl-" + tag, "hash"}};
  a.mca = {300, {"mc", {}, "mca-" + tag, "Bearer", 86400}};
  a.profile.id = *Uuid::parse(hex);
  a.profile.name = "name-" + hex.substr(0, 4);
  // The tag goes into the free-form skin data as well, so a replaced record differs there and not
  // only in its tokens.
  a.profile.skins = {json::Json{{"url", "u"}, {"id", tag}}};
  return a;
}

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";

// The exact file form of a list.
std::string file_text(const AccountsStore::List& list) {
  // Joins the single record texts by hand, without using the store's own list writing, so that the
  // byte comparisons have an independent side. An empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += record_text(list[i]).value();
  }
  return out + "]";
}

// Throws on failure, since a gtest ASSERT cannot be used in a function that returns a value. Tests
// that expect a refusal call AccountsStore::load directly.
AccountsStore load(const fs::path& path) {
  auto store = run_async(AccountsStore::load(path));
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(*store);
}

TEST(AccountsStoreLoad, MissingFileIsEmptyAndNotCreatedUntilTheFirstChange) {
  TempDir dir;
  auto store = load(dir / "accounts_cache.json");
  EXPECT_TRUE(store.snapshot()->empty());
  // Loading alone leaves the directory empty.
  EXPECT_TRUE(dir.entries().empty());

  const CachedAccount a = account(kA, "k1");
  ASSERT_TRUE(run_async(store.set_account(a)).has_value());
  // Exactly one entry: no temporary file is left beside the new one.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"accounts_cache.json"});
  EXPECT_EQ(dir.read("accounts_cache.json"), "[" + record_text(a).value() + "]");
}

TEST(AccountsStoreLoad, ReadsOrRefusesTheFile) {
  const CachedAccount a = account(kA, "k1", "one");
  const CachedAccount a2 = account(kA, "k2", "two");
  std::string a_email = record_text(a).value();
  // The 11 characters are cache_key with its two quotes. The record read back must equal `a`, so
  // "email" is accepted as another name for the same field.
  a_email.replace(a_email.find("\"cache_key\""), 11, "\"email\"");
  struct Case {
    const char* name;
    std::string contents;
    std::vector<CachedAccount> loaded;
    std::string error;  // non-empty: load fails with this text (or one starting with it)
  };
  // The file text starts with "[{", so insert(2, ...) puts the extra keys first inside the first
  // object, ahead of the real ones. In the last case the stray x is character 34 of the line,
  // which is the column the message must name.
  const Case cases[] = {
      {"empty array", "[]", {}, ""},
      {"two records of one account both load", file_text({a, a2}), {a, a2}, ""},
      {"email alias", "[" + a_email + "]", {a}, ""},
      {"object instead of array", "{}", {}, "invalid type: map, expected a sequence"},
      {"truncated", file_text({a}).substr(0, 40), {}, "[json.exception.parse_error"},
      {"empty file", "", {}, "[json.exception.parse_error"},
      {"bad record", "[1]", {}, "invalid type: integer `1`, expected struct CachedAccount"},
      {"an unlisted key twice is ignored",
       file_text({a}).insert(2, R"("note":1,"note":2,)"),
       {a},
       ""},
      {"a listed key twice is refused",
       file_text({a}).insert(2, R"("cache_key":"x",)"),
       {},
       "duplicate field `cache_key`"},
      // Tokens in a broken file never reach the message.
      {"string where a number belongs",
       R"([{"cache_key":"k","msa":{"expires_at":"msa-secret-token","data":{}}}])",
       {},
       "invalid type: a string, expected u64"},
      {"syntax error after a token",
       R"([{"cache_key":"msa-secret-token" x}])",
       {},
       "[json.exception.parse_error.101] parse error at line 1, column 34: syntax error while "
       "parsing object - invalid literal; expected '}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("accounts_cache.json", c.contents);
    auto store = run_async(AccountsStore::load(dir / "accounts_cache.json"));
    if (c.error.empty()) {
      ASSERT_TRUE(store.has_value()) << store.error().message;
      EXPECT_EQ(*store->snapshot(), c.loaded);
    } else {
      ASSERT_FALSE(store.has_value());
      // Only the start is compared, because some of the expected texts stop at the stable
      // beginning of a longer parser message.
      EXPECT_TRUE(store.error().message.starts_with(c.error)) << store.error().message;
      // Both broken files with a token in them use a value containing "secret", so this one search
      // covers them.
      EXPECT_EQ(store.error().message.find("secret"), std::string::npos);
    }
    EXPECT_EQ(dir.read("accounts_cache.json"), c.contents);  // loading never writes
  }
}

TEST(AccountsStoreLoad, UnreadablePathIsTheIoError) {
  TempDir dir;
  // A directory where the file should be exists but cannot be read. It must not be taken for a
  // missing file, which loads as an empty list.
  fs::create_directory(dir / "accounts_cache.json");
  auto store = run_async(AccountsStore::load(dir / "accounts_cache.json"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, std::make_error_code(std::errc::is_a_directory));
}

TEST(AccountsStore, ListsNamesAndCanonicalUuidsInOrder) {
  TempDir dir;
  // kB appears twice on purpose. Loading keeps duplicates, list() shows both in file order, and
  // find() has to pick one.
  dir.write("accounts_cache.json",
            file_text({account(kB, "k1"), account(kA, "k2"), account(kB, "k3")}));
  auto store = load(dir / "accounts_cache.json");
  EXPECT_EQ(store.list(),
            (std::vector<AccountEntry>{{"name-bbbb", kB}, {"name-aaaa", kA}, {"name-bbbb", kB}}));
  EXPECT_EQ(store.find(kB)->cache_key, "k1");  // first match wins
  // The lookup is case-sensitive: the upper-case form of kA does not find its record.
  EXPECT_FALSE(store.find("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").has_value());
}

TEST(AccountsStore, SetAccountReplacesInPlaceOrAppends) {
  TempDir dir;
  const auto path = dir / "accounts_cache.json";
  dir.write("accounts_cache.json", file_text({account(kA, "k1"), account(kB, "k2")}));
  auto store = load(path);
  AccountsStore copy = store;  // copies share the list and the file

  struct Step {
    const char* name;
    CachedAccount record;
    std::vector<std::string> expected_keys;
  };
  // The steps build on each other. The first swaps k1 for k9 by profile id. The second matches k2
  // by cache key and turns that record from kB into kC. So kB is no longer present when the third
  // step adds it, and it is appended.
  const Step steps[] = {
      {"same profile id replaces at its position", account(kA, "k9", "new"), {"k9", "k2"}},
      {"same cache_key replaces at its position", account(kC, "k2", "new"), {"k9", "k2"}},
      {"new account is appended", account(kB, "k3"), {"k9", "k2", "k3"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The change goes through the copy and is read back through the original.
    ASSERT_TRUE(run_async(copy.set_account(s.record)).has_value());
    auto now = store.snapshot();
    std::vector<std::string> keys;
    for (const auto& r : *now) keys.push_back(r.cache_key);
    EXPECT_EQ(keys, s.expected_keys);
    EXPECT_NE(std::find(now->begin(), now->end(), s.record), now->end());
    EXPECT_EQ(dir.read("accounts_cache.json"), file_text(*now));
  }
  // One write for each step. The load is not counted.
  EXPECT_EQ(store.write_count(), 3u);
}

TEST(AccountsStore, RemoveTakesEveryDuplicateWithOneWrite) {
  TempDir dir;
  const auto path = dir / "accounts_cache.json";
  const auto a1 = account(kA, "k1", "1");
  const auto b = account(kB, "k2");
  const auto a2 = account(kA, "k3", "2");
  // The two records of kA lie on either side of kB, so both ends of the list must go while the
  // middle stays.
  dir.write("accounts_cache.json", file_text({a1, b, a2}));
  auto store = load(path);
  // Held until the end of the test. This keeps the old lock's memory in use, so a new lock cannot
  // get the same address and the pointer comparison below is sound.
  auto held = store.refresh_lock(kA);

  auto nothing = run_async(store.remove(kC));
  ASSERT_TRUE(nothing.has_value());
  // Removing an unknown account is a success with the value false, and the file is not touched.
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(store.write_count(), 0u);

  auto removed = run_async(store.remove(kA));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(store.write_count(), 1u);
  EXPECT_EQ(*store.snapshot(), AccountsStore::List{b});
  EXPECT_EQ(dir.read("accounts_cache.json"), file_text({b}));
  // Removing the account also drops its lock from the store.
  EXPECT_FALSE(store.has_refresh_lock(kA));
  // A holder keeps a working lock; the next refresh gets a fresh one.
  EXPECT_TRUE(held->try_lock().has_value());
  EXPECT_NE(store.refresh_lock(kA), held);

  ASSERT_TRUE(run_async(store.remove(kB)).value());
  // Removing the last account leaves a file with an empty array, not a missing file.
  EXPECT_EQ(dir.read("accounts_cache.json"), "[]");
}

TEST(AccountsStore, RefreshLocksAreOnePerAccount) {
  AccountsStore store("unused.json");
  // Asking whether a lock exists must not create one.
  EXPECT_FALSE(store.has_refresh_lock(kA));
  auto a = store.refresh_lock(kA);
  AccountsStore copy = store;
  // The lock is looked up through shared state, so callers holding different copies still exclude
  // each other.
  EXPECT_EQ(copy.refresh_lock(kA), a);
  EXPECT_NE(store.refresh_lock(kB), a);
  EXPECT_TRUE(store.has_refresh_lock(kA));
}

// Ways to make the cache-file write fail even when running as root.
enum class Breakage { FileSizeLimit, DirectoryRemoved, TargetIsNonEmptyDirectory };

// Applies a breakage for the lifetime of the object.
class Broken {
 public:
  // The limit and the signal handler belong to the whole process, so only one such object should
  // live at a time, and for as short as possible.
  Broken(Breakage how, const fs::path& file) : how_(how), file_(file) {
    switch (how) {
      case Breakage::FileSizeLimit:
        // Writing past the limit fails with EFBIG instead of killing us.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        {
          rlimit small = old_limit_;
          // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
          // soft one again without privileges. Eight bytes are fewer than any list written here
          // needs.
          small.rlim_cur = 8;
          ::setrlimit(RLIMIT_FSIZE, &small);
        }
        break;
      case Breakage::DirectoryRemoved:
        // Removes the file together with its directory, so there is no place left even for a
        // temporary file.
        fs::remove_all(file.parent_path());
        break;
      case Breakage::TargetIsNonEmptyDirectory:
        fs::remove(file);
        fs::create_directory(file);
        // With a file inside, the directory cannot be replaced by a rename.
        test::write_file(file / "keep", "x");
        break;
    }
  }
  ~Broken() {
    // The other two breakages change only files, which the test clears away itself.
    if (how_ == Breakage::FileSizeLimit) {
      ::setrlimit(RLIMIT_FSIZE, &old_limit_);
      std::signal(SIGXFSZ, old_handler_);
    }
  }
  // A copy would restore the limit and the handler a second time, perhaps in the middle of another
  // breakage.
  Broken(const Broken&) = delete;
  Broken& operator=(const Broken&) = delete;

 private:
  Breakage how_;
  fs::path file_;
  rlimit old_limit_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// The directory's entries, with file contents, so a failed write can be shown
// to have changed nothing and left no temporary file behind.
std::vector<std::pair<std::string, std::string>> contents_of(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  // With the directory removed, both the state before and the state after are an empty list and
  // compare equal.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The "/" marks entries that are not regular files, so a directory differs from an empty file.
    out.emplace_back(e.path().string(), e.is_regular_file() ? test::read_file(e.path()) : "/");
  }
  // Directory iteration has no fixed order, so two listings are comparable only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AccountsStore, FailedWritesLeaveListAndFileExactlyAsTheyWere) {
  const auto a1 = account(kA, "k1", "1");
  const auto b = account(kB, "k2");
  const auto a2 = account(kA, "k3", "2");
  using Op = std::function<asio::awaitable<Result<void>>(AccountsStore&)>;
  struct Operation {
    const char* name;
    Op op;
  };
  const Operation operations[] = {
      {"append", [](AccountsStore& s) { return s.set_account(account(kC, "k4")); }},
      {"replace", [](AccountsStore& s) { return s.set_account(account(kB, "k2", "new")); }},
      {"remove duplicates",
       [](AccountsStore& s) -> asio::awaitable<Result<void>> {
         // remove() yields a bool on success. The wrapper drops it and passes on only the error,
         // so that all operations share one signature.
         auto removed = co_await s.remove(kA);
         if (!removed) co_return std::unexpected(removed.error());
         co_return Result<void>{};
       }},
  };
  for (Breakage how :
       {Breakage::FileSizeLimit, Breakage::DirectoryRemoved, Breakage::TargetIsNonEmptyDirectory}) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(::testing::Message()
                   << operation.name << " with breakage " << static_cast<int>(how));
      TempDir dir;
      const auto state_dir = dir / "state";
      const auto file = state_dir / "accounts_cache.json";
      fs::create_directory(state_dir);
      test::write_file(file, file_text({a1, b, a2}));
      auto store = load(file);
      auto lock = store.refresh_lock(kA);

      // Declared outside the inner scope so that the checks run after the breakage is undone.
      // Under the 8-byte limit, even the test's own output could fail if it goes to a file.
      Result<void> result;
      std::vector<std::pair<std::string, std::string>> before;
      std::vector<std::pair<std::string, std::string>> after;
      {
        Broken broken(how, file);
        // Taken after the breakage is in place, so that the comparison shows only what the failed
        // write did.
        before = contents_of(state_dir);
        result = run_async(operation.op(store));
        after = contents_of(state_dir);
      }
      ASSERT_FALSE(result.has_value());
      EXPECT_FALSE(result.error().message.empty());
      EXPECT_EQ(*store.snapshot(), (AccountsStore::List{a1, b, a2}));
      EXPECT_EQ(after, before);
      EXPECT_EQ(store.write_count(), 0u);
      // The list still has the account, so a failed removal must keep its lock too.
      EXPECT_EQ(store.refresh_lock(kA), lock);

      // Once writing works again, the next change writes memory as it is.
      fs::remove_all(state_dir);
      fs::create_directory(state_dir);
      ASSERT_TRUE(run_async(store.set_account(account(kC, "k5"))).has_value());
      EXPECT_EQ(test::read_file(file), file_text(*store.snapshot()));
      // The three records that survived the failure plus kC. A half-applied change would give
      // another number.
      EXPECT_EQ(store.snapshot()->size(), 4u);
    }
  }
}

// The store is taken by value, so the coroutine frame owns a copy that shares the list. The
// failure counter is a reference and must be touched by one thread only, which holds because each
// context is run by a single thread.
asio::awaitable<void> add_many(AccountsStore store, int base, int count, int& failures) {
  for (int i = 0; i < count; ++i) {
    // Pads to the 32 digits of an id: 5001 becomes 28 zeros followed by 1389.
    std::string hex = fmt::format("{:032x}", base + i);
    auto added = co_await store.set_account(account(hex, "key" + hex));
    if (!added) ++failures;
  }
}

TEST(AccountsStore, ConcurrentChangesFromTwoThreadsAllLand) {
  TempDir dir;
  AccountsStore store(dir / "accounts_cache.json");
  constexpr int kEach = 10;
  int failures_a = 0;
  int failures_b = 0;
  asio::io_context a;
  asio::io_context b;
  // The four number ranges start at 0, 1000, 5000 and 6000 and are 10 long, so no two coroutines
  // ever write the same account.
  for (int t = 0; t < 2; ++t) {
    asio::co_spawn(a, add_many(store, t * 1000, kEach, failures_a), asio::detached);
    asio::co_spawn(b, add_many(store, 5000 + t * 1000, kEach, failures_b), asio::detached);
  }
  std::thread ta([&a] { a.run(); });
  std::thread tb([&b] { b.run(); });
  ta.join();
  tb.join();
  EXPECT_EQ(failures_a + failures_b, 0);
  // Four coroutines with ten accounts each make 40. A change based on an outdated list would lose
  // records and give fewer.
  EXPECT_EQ(store.snapshot()->size(), 4u * kEach);
  // Each change has its own write. They are not merged, even when they compete.
  EXPECT_EQ(store.write_count(), 4u * kEach);
  EXPECT_EQ(dir.read("accounts_cache.json"), file_text(*store.snapshot()));
}

}  // namespace
}  // namespace varnhold
