/*
 * Holds the account list in memory and mirrors it in one JSON file. A commit calls back into the
 * shared state, which turns the edited copy into text, sealed or clear, and writes it before the
 * list is published. Loading goes the other way: read, parse, unseal, and then, if the form on
 * disk is not the wanted one, commit the unchanged list through the same write path. The refresh
 * locks sit beside the list in a table with a mutex of its own.
 */
#include "accounts/accounts_store.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/blocking.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "state_file.hpp"

namespace varnhold {
namespace asio = boost::asio;
namespace fs = std::filesystem;

struct AccountsStore::Shared {
  // The write callback captures `this`, so the object must stay at the address where it was built.
  // It is made in place by `make_shared`, and its mutex and atomic members rule out copying or
  // moving it.
  Shared(fs::path p, List initial, CacheSealing s = {})
      : path(std::move(p)),
        sealing(std::move(s)),
        accounts(std::move(initial), [this](const List& list) { return write(list); }) {}

  // Writes `list` as the whole cache file with the atomic state-file write;
  // called by the Published list with the writer lock held.
  asio::awaitable<Result<void>> write(const List& list);

  const fs::path path;
  const CacheSealing sealing;
  std::atomic<std::uint64_t> writes{0};
  Published<List> accounts;

  // Guards only `refresh_locks`. It blocks the thread, so it must not be held across a `co_await`.
  mutable std::mutex locks_mutex;
  std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> refresh_locks;
};

namespace {

Result<AccountsStore::List> parse_accounts(std::string_view text) {
  // Repeated keys follow the records' rule (only a listed key twice is an error).
  auto list = parse_record_list<CachedAccount>(text);
  // The file holds tokens: its error names where and what, never a value.
  if (!list) return fail(json::without_string_values(list.error().message));
  return std::move(*list);
}

// `seal_key`: seal the secret fields of each record with it; nullptr: clear.
Result<std::string> serialise(const AccountsStore::List& list, const SealKey* seal_key) {
  json::OrderedJson array = json::OrderedJson::array();
  for (const CachedAccount& record : list) {
    if (seal_key == nullptr) {
      array.push_back(record.to_json());
      continue;
    }
    auto sealed = seal_account(record, *seal_key);
    // One record that cannot be sealed fails the whole text, so no file is written with that
    // record missing or in clear. The list itself is untouched, as sealing yields a separate
    // record.
    if (!sealed) return std::unexpected(sealed.error());
    array.push_back(sealed->to_json());
  }
  return json::dump_compact(array);
}

// What load read: the clear list, and whether the file must be rewritten.
struct Loaded {
  AccountsStore::List list;
  bool rewrite = false;
};

}  // namespace

std::string account_uuid(const CachedAccount& record) {
  return record.profile.id.simple();
}

asio::awaitable<Result<AccountsStore>> AccountsStore::load(fs::path path, CacheSealing sealing) {
  // Runs on the blocking pool and refers to the coroutine's own parameters. That holds because the
  // coroutine waits for it before moving `path` and `sealing` into the store.
  auto read = [&path, &sealing]() -> Result<Loaded> {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    // A missing file is a successful read without text. `rewrite` stays false, so no file is
    // created even when a key is set.
    if (!*text) return Loaded{};
    auto list = parse_accounts(**text);
    if (!list) return std::unexpected(list.error());
    // Must come before the store is built, since the list in memory is kept clear and sealed again
    // on each write.
    auto state = unseal_accounts(*list, sealing, path.filename().string());
    if (!state) return std::unexpected(state.error());
    return Loaded{std::move(*list), state->needs_rewrite(sealing)};
  };
  auto loaded = co_await run_blocking(read);
  if (!loaded) co_return std::unexpected(loaded.error());
  AccountsStore store(
      std::make_shared<Shared>(std::move(path), std::move(loaded->list), std::move(sealing)));
  if (loaded->rewrite) {
    // The list as it is, in the form asked for: one atomic write.
    Change change = co_await store.begin_change();
    auto written = co_await change.commit();
    // A file that could not be brought into the wanted form fails the start, though its content
    // was read.
    if (!written) co_return std::unexpected(written.error());
  }
  co_return store;
}

AccountsStore::AccountsStore(fs::path path)
    : shared_(std::make_shared<Shared>(std::move(path), List{})) {}

const fs::path& AccountsStore::path() const {
  return shared_->path;
}

AccountsStore::Snapshot AccountsStore::snapshot() const {
  return shared_->accounts.snapshot();
}

std::vector<AccountEntry> AccountsStore::list() const {
  // The snapshot is held for the whole loop, so the rows come from one state of the list even if a
  // change is published meanwhile.
  Snapshot current = snapshot();
  std::vector<AccountEntry> out;
  out.reserve(current->size());
  for (const CachedAccount& record : *current) {
    out.push_back(AccountEntry{record.profile.name, account_uuid(record)});
  }
  return out;
}

std::optional<CachedAccount> AccountsStore::find(std::string_view uuid) const {
  Snapshot current = snapshot();
  for (const CachedAccount& record : *current) {
    // An exact text comparison: a UUID with dashes has 36 characters and cannot equal the 32
    // digits compared here.
    if (account_uuid(record) == uuid) return record;
  }
  return std::nullopt;
}

asio::awaitable<AccountsStore::Change> AccountsStore::begin_change() {
  // This copy keeps the shared state alive during the wait for the lock and then moves into the
  // Change, where it outlives the lock being released.
  std::shared_ptr<Shared> shared = shared_;
  auto change = co_await shared->accounts.begin_change();
  co_return Change(std::move(shared), std::move(change));
}

asio::awaitable<Result<void>> AccountsStore::Shared::write(const List& list) {
  auto text = serialise(list, sealing.write_key());
  if (!text) co_return std::unexpected(text.error());
  fs::path target = path;
  std::string contents = std::move(*text);
  auto written = co_await atomic_write(std::move(target), std::move(contents));
  if (!written) co_return std::unexpected(written.error());
  // Counted only after the file write succeeded; a failed seal or write leaves the number as it
  // was.
  writes.fetch_add(1);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AccountsStore::set_account(CachedAccount record) {
  Change change = co_await begin_change();
  const std::string uuid = account_uuid(record);
  List& accounts = change.accounts();
  // Reads `record`, so the search must be finished before `record` is moved. With cache keys k1
  // and k2 stored, a record with an unknown UUID and k2 replaces the second entry; with an unknown
  // UUID and k3 it becomes the third.
  auto same = [&](const CachedAccount& existing) {
    return account_uuid(existing) == uuid || existing.cache_key == record.cache_key;
  };
  auto found = std::find_if(accounts.begin(), accounts.end(), same);
  if (found != accounts.end()) {
    *found = std::move(record);
  } else {
    accounts.push_back(std::move(record));
  }
  co_return co_await change.commit();
}

asio::awaitable<Result<bool>> AccountsStore::remove(std::string uuid) {
  Change change = co_await begin_change();
  List& accounts = change.accounts();
  auto removed = std::erase_if(
      accounts, [&uuid](const CachedAccount& record) { return account_uuid(record) == uuid; });
  if (removed == 0) co_return false;
  auto committed = co_await change.commit();
  // After a failed write the account is still listed, so its refresh lock stays in the table too.
  if (!committed) co_return std::unexpected(committed.error());
  // Still under the writer lock, as the lock order allows.
  {
    std::lock_guard lock(shared_->locks_mutex);
    shared_->refresh_locks.erase(uuid);
  }
  co_return true;
}

std::shared_ptr<AsyncMutex> AccountsStore::refresh_lock(const std::string& uuid) const {
  std::lock_guard lock(shared_->locks_mutex);
  // An unknown UUID gets an empty entry here, filled under the same mutex, so two first callers
  // receive the same lock and not one each.
  auto& entry = shared_->refresh_locks[uuid];
  if (!entry) entry = std::make_shared<AsyncMutex>();
  return entry;
}

bool AccountsStore::has_refresh_lock(const std::string& uuid) const {
  std::lock_guard lock(shared_->locks_mutex);
  return shared_->refresh_locks.contains(uuid);
}

std::uint64_t AccountsStore::write_count() const {
  return shared_->writes.load();
}

}  // namespace varnhold
