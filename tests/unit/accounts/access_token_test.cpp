// access_token and refresh_account against the scripted services over HTTPS,
// with the store writing a real cache file in a temporary directory.

#include "accounts/access_token.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_services.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"

namespace varnhold {
namespace {
namespace asio = boost::asio;
using test::FakeServices;
using test::json_response;
using test::run_async;
using test::TestClock;

using test::kNow;
// The two ids differ in their first four digits because account() builds the cache key from those:
// "key-0123" and "key-ffff". Equal cache keys would make the store replace one record with the
// other.
const std::string kUuid = "0123abcd456789ef0123456789abcdef";
const std::string kOtherUuid = "ffffffff456789ef0123456789abcdef";

using TokenResult = Result<std::optional<std::string>>;

// The token, "<none>" or "<error: text>", for comparisons.
std::string show(const TokenResult& result) {
  // The outer Result holds a failure and the inner optional an account that is not there, so the
  // two cases stay apart in a failed comparison.
  if (!result) return "<error: " + result.error().message + ">";
  return result->value_or("<none>");
}

// Builds a record whose Minecraft and Microsoft expiry times are chosen by the test. The "-old"
// values let a test tell a kept field from one the scripted chain replaced.
CachedAccount account(const std::string& uuid, std::int64_t mca_expires_at,
                      std::int64_t msa_expires_at, const std::string& mc_token = "mc-old") {
  CachedAccount record;
  record.cache_key = "key-" + uuid.substr(0, 4);
  record.msa.expires_at = static_cast<std::uint64_t>(msa_expires_at);
  record.msa.data = AccessTokenResponse{"bearer", 3600, "sc", "ms-old", "rt-old", "uid"};
  // Still valid at kNow, yet the refresh tests expect a new Xbox request and "xbl-new" in the
  // store. An unexpired Xbox token is therefore no reason to skip that step.
  record.xbl.expires_at = static_cast<std::uint64_t>(kNow + 100);
  record.xbl.data = XboxLiveAuth{"xbl-old", "uhs-old"};
  record.mca.expires_at = static_cast<std::uint64_t>(mca_expires_at);
  record.mca.data = MinecraftAuthResponse{"u", {}, mc_token, "Bearer", 86400};
  record.profile.id = *Uuid::parse(uuid);
  record.profile.name = "Old";
  return record;
}

class AccessTokenTest : public ::testing::Test {
 protected:
  // An ASSERT in this helper returns from the helper only, and the calling test goes on.
  void store_accounts(const std::vector<CachedAccount>& records) {
    for (const CachedAccount& record : records) {
      auto stored = run_async(store_.set_account(record));
      ASSERT_TRUE(stored.has_value()) << stored.error().message;
    }
    // Taken after the set-up writes, so that writes() counts only what the test itself causes.
    writes_before_ = store_.write_count();
  }

  // Blocks until the coroutine is done. The time comes from clock_, so moving the clock between
  // two calls is enough to make a stored token expire.
  TokenResult token(const std::string& uuid) {
    return run_async(
        access_token(store_, *fake_.client, fake_.settings, uuid, clock_.time_source()));
  }

  // The accounts as the cache file holds them now.
  AccountsStore::List file_accounts() {
    // Parsed from disk and not taken from the store, so comparing it with find() shows whether
    // file and memory agree.
    auto list = parse_record_list<CachedAccount>(test::read_file(store_.path()));
    EXPECT_TRUE(list.has_value()) << list.error().message;
    if (!list) return {};
    return std::move(*list);
  }

  // Each run of the chain passes this Xbox step once, whether or not the Microsoft token had to be
  // renewed first, so its request count is the number of runs.
  std::size_t chain_runs() { return fake_.server.requests("POST", "/user/authenticate").size(); }
  std::uint64_t writes() { return store_.write_count() - writes_before_; }

  FakeServices fake_;
  test::TempDir dir_;
  // Must stay below dir_, since members are initialised in declaration order and the path is built
  // from it.
  AccountsStore store_{dir_ / "accounts_cache.json"};
  TestClock clock_{kNow};
  std::uint64_t writes_before_ = 0;
};

// The expiry second itself still counts as valid. With expires_at = kNow the old token is returned
// at kNow, and only at kNow + 1 does the chain run.
TEST_F(AccessTokenTest, ValidUntilTheEndOfItsLastSecond) {
  fake_.script_chain(kUuid, "mc-new");
  store_accounts({account(kUuid, kNow, kNow + 100)});

  EXPECT_EQ(show(token(kUuid)), "mc-old");
  EXPECT_TRUE(fake_.server.requests().empty());
  EXPECT_EQ(writes(), 0u);

  clock_.set_unix(kNow + 1);
  EXPECT_EQ(show(token(kUuid)), "mc-new");
  EXPECT_EQ(chain_runs(), 1u);
  EXPECT_EQ(writes(), 1u);
}

// The Microsoft expiry is of no account while the Minecraft token lives: 10 seconds left on the
// one outweigh 1000 seconds past on the other.
TEST_F(AccessTokenTest, ValidMinecraftTokenWithExpiredMicrosoftTokenMakesNoRequest) {
  fake_.script_chain(kUuid);
  store_accounts({account(kUuid, kNow + 10, kNow - 1000)});
  EXPECT_EQ(show(token(kUuid)), "mc-old");
  EXPECT_TRUE(fake_.server.requests().empty());
  EXPECT_EQ(writes(), 0u);
}

TEST_F(AccessTokenTest, UnknownOrNonCanonicalUuidIsNone) {
  fake_.script_chain(kUuid);
  // The record is expired on purpose. Had either lookup matched it, a refresh would have shown up
  // as a request.
  store_accounts({account(kUuid, kNow - 1, kNow + 100)});
  EXPECT_EQ(show(token(kOtherUuid)), "<none>");
  // The same account written with dashes. The lookup compares the canonical 32-digit text and does
  // not normalise its argument.
  EXPECT_EQ(show(token("0123abcd-4567-89ef-0123-456789abcdef")), "<none>");
  EXPECT_TRUE(fake_.server.requests().empty());
}

TEST_F(AccessTokenTest, ExpiredMinecraftTokenWithValidMicrosoftTokenSkipsMicrosoft) {
  fake_.script_chain(kUuid, "mc-new", "Renamed");
  const CachedAccount old = account(kUuid, kNow - 1, kNow + 100);
  const CachedAccount other = account(kOtherUuid, kNow + 100, kNow + 100);
  // The account to refresh goes second, so that a record moved to the front or to a new place
  // would break the list comparison below.
  store_accounts({other, old});

  EXPECT_EQ(show(token(kUuid)), "mc-new");
  EXPECT_TRUE(fake_.server.requests("POST", "/oauth20_token.srf").empty());
  auto xbox = fake_.server.requests("POST", "/user/authenticate");
  ASSERT_EQ(xbox.size(), 1u);
  // The stored Microsoft token is handed to the Xbox step, which proves that it was reused and not
  // merely left unrenewed.
  EXPECT_NE(xbox[0].body.find(R"("RpsTicket":"ms-old")"), std::string::npos);

  auto stored = store_.find(kUuid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->cache_key, old.cache_key);
  EXPECT_EQ(stored->msa, old.msa);
  EXPECT_EQ(stored->xbl.data, (XboxLiveAuth{"xbl-new", "uhs-new"}));
  EXPECT_EQ(stored->mca.data.access_token, "mc-new");
  // Lifetime is counted from the test clock: 1'700'000'000 + 86'400 = 1'700'086'400.
  EXPECT_EQ(stored->mca.expires_at, static_cast<std::uint64_t>(kNow) + 86400);
  EXPECT_EQ(stored->profile.name, "Renamed");
  // Replaced in place, and the file equals memory.
  EXPECT_EQ(file_accounts(), (AccountsStore::List{other, *stored}));
  EXPECT_EQ(writes(), 1u);
}

TEST_F(AccessTokenTest, ExpiredMicrosoftTokenIsRenewedFirstWithTheDefaults) {
  fake_.script_chain(kUuid, "mc-new");
  store_accounts({account(kUuid, kNow - 1, kNow - 1)});

  EXPECT_EQ(show(token(kUuid)), "mc-new");
  auto refresh = fake_.server.requests("POST", "/oauth20_token.srf");
  ASSERT_EQ(refresh.size(), 1u);
  // The whole body is compared, so field order and the escaping of each colon as %3A matter, as
  // does "rt-old" coming from the stored record.
  EXPECT_EQ(refresh[0].body,
            "scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&client_id=00000000402b5328"
            "&grant_type=refresh_token&refresh_token=rt-old");
  auto xbox = fake_.server.requests("POST", "/user/authenticate");
  ASSERT_EQ(xbox.size(), 1u);
  // The renewed token, and not the expired "ms-old", has to feed the rest of the chain.
  EXPECT_NE(xbox[0].body.find(R"("RpsTicket":"ms-renewed")"), std::string::npos);
  auto stored = store_.find(kUuid);
  ASSERT_TRUE(stored.has_value());
  // The refresh token is replaced too. Keeping "rt-old" would leave the next renewal with the
  // token already used.
  EXPECT_EQ(stored->msa.data.refresh_token, "rt-renewed");
  EXPECT_EQ(stored->msa.expires_at, static_cast<std::uint64_t>(kNow) + 3600);
}

TEST_F(AccessTokenTest, TenConcurrentCallersShareOneRefresh) {
  fake_.script_chain(kUuid, "mc-new");
  store_accounts({account(kUuid, kNow - 1, kNow + 100)});

  asio::io_context context;
  // Sized once and never resized, because each completion handler holds a reference to its slot.
  std::vector<std::optional<TokenResult>> results(10);
  for (auto& slot : results) {
    asio::co_spawn(context,
                   access_token(store_, *fake_.client, fake_.settings, kUuid, clock_.time_source()),
                   [&slot](std::exception_ptr e, TokenResult value) {
                     // A coroutine that threw leaves its slot empty, which the has_value() check
                     // after the join reports.
                     if (!e) slot = std::move(value);
                   });
  }
  // Two threads run one context, so callers can overlap in real time and not just interleave at
  // suspension points. The join comes before the results are read.
  std::thread helper([&context] { context.run(); });
  context.run();
  helper.join();

  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(show(*result), "mc-new");
  }
  // One chain run, one profile request and one write for ten callers: the nine that waited used
  // the record stored by the first.
  EXPECT_EQ(chain_runs(), 1u);
  EXPECT_EQ(fake_.server.requests("GET", "/minecraft/profile").size(), 1u);
  EXPECT_EQ(writes(), 1u);
}

// Runs `during` on another thread while the refresh waits for its profile answer.
class DuringRefresh {
 public:
  // Replaces the profile answer with one that signals `entered` and then blocks until `release`.
  // The promise can be set only once, so one object serves a single profile request. Both tests
  // create it after script_chain, whose answer it takes over.
  DuringRefresh(FakeServices& fake, std::function<void()> during) {
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    fake.server.on("GET", "/minecraft/profile", [entered, released](const test::RecordedRequest&) {
      entered->set_value();
      released.wait_for(std::chrono::seconds(30));
      return json_response(200, test::profile_json(kUuid, "New"));
    });
    // Waits for the profile request, runs `during`, then lets the answer go. If no request comes
    // within 30 seconds `during` is skipped, but `release` is still set so that nothing stays
    // blocked.
    worker_ = std::thread([entered_future = entered->get_future(), release, during]() mutable {
      if (entered_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        during();
      }
      release->set_value();
    });
  }
  // The callbacks capture test state by reference, so the thread must end before that state does.
  // The tests close the scope before checking, by which time `during` has finished.
  ~DuringRefresh() { worker_.join(); }

 private:
  std::thread worker_;
};

TEST_F(AccessTokenTest, AccountRemovedDuringRefreshIsNotBroughtBack) {
  fake_.script_chain(kUuid, "mc-new");
  store_accounts({account(kUuid, kNow - 1, kNow + 100)});
  {
    DuringRefresh removing(fake_, [this] {
      auto removed = run_async(store_.remove(kUuid));
      EXPECT_TRUE(removed.has_value() && *removed);
    });
    // The chain completes, but its result has no record left to replace. The caller gets none, not
    // the fresh "mc-new".
    EXPECT_EQ(show(token(kUuid)), "<none>");
  }
  EXPECT_EQ(chain_runs(), 1u);
  EXPECT_FALSE(store_.find(kUuid).has_value());
  EXPECT_TRUE(file_accounts().empty());
  EXPECT_EQ(writes(), 1u);  // the removal only
}

TEST_F(AccessTokenTest, AccountReplacedDuringRefreshKeepsTheNewerRecord) {
  fake_.script_chain(kUuid, "mc-new");
  store_accounts({account(kUuid, kNow - 1, kNow + 100)});
  const CachedAccount added_again = account(kUuid, kNow + 500, kNow + 500, "mc-added");
  {
    DuringRefresh replacing(fake_, [this, &added_again] {
      auto stored = run_async(store_.set_account(added_again));
      EXPECT_TRUE(stored.has_value());
    });
    // The caller receives the token of the record that took the place of the old one, and "mc-new"
    // is dropped.
    EXPECT_EQ(show(token(kUuid)), "mc-added");
  }
  EXPECT_EQ(store_.find(kUuid), added_again);
  EXPECT_EQ(file_accounts(), AccountsStore::List{added_again});
  EXPECT_EQ(writes(), 1u);  // the replacement only
}

TEST_F(AccessTokenTest, ChangedProfileIdFailsWithoutWriting) {
  // The chain answers with the profile of the other account, so the refreshed id no longer matches
  // the record asked for.
  fake_.script_chain(kOtherUuid, "mc-new");
  const CachedAccount old = account(kUuid, kNow - 1, kNow + 100);
  store_accounts({old});
  auto result = token(kUuid);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "refreshed account profile changed");
  EXPECT_EQ(store_.find(kUuid), old);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(AccessTokenTest, FailedChainLeavesTheRecordForTheNextCall) {
  fake_.script_chain(kUuid, "mc-new");
  // The queued 401 is used up by the first call. The second one meets the normal scripted answer.
  fake_.server.enqueue("POST", "/xsts/authorize", json_response(401, "{}"));
  const CachedAccount old = account(kUuid, kNow - 1, kNow + 100);
  store_accounts({old});
  auto result = token(kUuid);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().message.starts_with("Error getting Xbox Live auth token: Http error: "))
      << result.error().message;
  EXPECT_EQ(store_.find(kUuid), old);
  EXPECT_EQ(writes(), 0u);

  EXPECT_EQ(show(token(kUuid)), "mc-new");
  // The second call starts again from the Xbox step, so nothing from the failed run was kept.
  EXPECT_EQ(chain_runs(), 2u);
}

TEST_F(AccessTokenTest, FailedWriteRestoresTheOldRecord) {
  fake_.script_chain(kUuid, "mc-new");
  const CachedAccount old = account(kUuid, kNow - 1, kNow + 100);
  store_accounts({old});
  const std::string before = dir_.read("accounts_cache.json");
  // A directory where the file was: the atomic replacement cannot rename over it.
  std::filesystem::remove(store_.path());
  std::filesystem::create_directory(store_.path());
  dir_.write("accounts_cache.json/keep", before);

  auto result = token(kUuid);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
  // The error text must not carry the new token that could not be saved.
  EXPECT_EQ(result.error().message.find("mc-new"), std::string::npos);
  // Memory goes back to the old record as well. Otherwise the store would hand out a token that
  // the file does not have.
  EXPECT_EQ(store_.find(kUuid), old);
  EXPECT_EQ(writes(), 0u);
}

}  // namespace
}  // namespace varnhold
