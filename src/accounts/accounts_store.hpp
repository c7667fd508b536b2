#pragma once
// The Minecraft accounts the server holds: an ordered list of CachedAccount
// mirrored by accounts_cache.json, and the per-account refresh locks.
//
// Concurrency: the list is a Published<List> (core/published.hpp), the shape it
// shares with the users store: an immutable snapshot behind an atomic
// shared_ptr that readers take without waiting; every change is copy → change
// → write the whole file → publish, serialised by one writer lock
// (`begin_change`), so a reader never sees a change whose write has not
// completed, and the published list always equals the file. A failed write
// publishes nothing: the list stays exactly as it was. No network request may
// be made inside a change.
//
// Lock order: per-account refresh lock, then the writer lock, then the
// refresh-lock table (a plain mutex, held only for a lookup, insert or erase).
//
// Copies of an AccountsStore share the same list, file and lock table.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/cache_sealing.hpp"
#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/published.hpp"
#include "core/uuid.hpp"  // normalize_uuid
#include "signin/records.hpp"

namespace varnhold {

// The canonical account UUID (32 lowercase hex digits) of a record: its profile id.
std::string account_uuid(const CachedAccount& record);

// One row of `AccountsStore::list`.
struct AccountEntry {
  std::string name;  // profile name
  std::string uuid;  // canonical account UUID

  bool operator==(const AccountEntry&) const = default;
};

class AccountsStore {
  struct Shared;

 public:
  using List = std::vector<CachedAccount>;
  using Snapshot = std::shared_ptr<const List>;

  // Start-up: reads the cache file at `path` (on the blocking pool). A missing
  // file gives an empty store and is not created; any other read error is that
  // I/O error; a text that is not a JSON array of CachedAccount is the JSON
  // reader's error. Records enter in file order, without deduplication.
  //
  // With `sealing.key` (accounts/cache_sealing.hpp) every write seals the
  // secret fields, and a sealed file is opened on load. Then, unlike without
  // it, loading writes the file at once when its form is not the one asked
  // for: a clear file or one sealed with the previous key is sealed with the
  // key, a sealed one is written clear under `unseal`. A file that cannot be
  // opened fails the load and is left untouched.
  static boost::asio::awaitable<Result<AccountsStore>> load(std::filesystem::path path,
                                                            CacheSealing sealing = {});

  // An empty store over `path` (the file is neither read nor created).
  explicit AccountsStore(std::filesystem::path path);

  const std::filesystem::path& path() const;

  // The current list. Never waits.
  Snapshot snapshot() const;
  // (profile name, canonical UUID) of every record, in list order. Never waits.
  std::vector<AccountEntry> list() const;
  // A copy of the first record whose account UUID is `uuid` (canonical form).
  std::optional<CachedAccount> find(std::string_view uuid) const;

  // One change of the list under the writer lock (a Published<List>::Change
  // that keeps the store alive): edit `accounts()` (a copy of the current
  // list), then `commit()` writes the whole cache file (compact JSON array,
  // "[]" when empty, no trailing line break) and publishes the copy only if
  // the write succeeded, at most once. Dropping a Change without a successful
  // commit changes nothing.
  class Change {
   public:
    List& accounts() { return change_.value(); }
    boost::asio::awaitable<Result<void>> commit() { return change_.commit(); }

   private:
    friend class AccountsStore;
    Change(std::shared_ptr<Shared> shared, Published<List>::Change change)
        : shared_(std::move(shared)), change_(std::move(change)) {}
    std::shared_ptr<Shared> shared_;
    Published<List>::Change change_;
  };
  // Waits for the writer lock; the Change holds it until it is destroyed.
  boost::asio::awaitable<Change> begin_change();

  // Replaces the first record with the same account UUID or the same
  // cache_key in place, or appends `record`; then writes the file.
  boost::asio::awaitable<Result<void>> set_account(CachedAccount record);

  // Removes every record whose account UUID is `uuid` (canonical) with one
  // write, and drops its refresh lock. false: nothing matched, nothing written.
  boost::asio::awaitable<Result<bool>> remove(std::string uuid);

  // The refresh lock of an account, created on first use. It stays in the
  // table until `remove` deletes the account; holders keep a working lock.
  std::shared_ptr<AsyncMutex> refresh_lock(const std::string& uuid) const;
  // Whether the table has an entry for `uuid` (does not create one).
  bool has_refresh_lock(const std::string& uuid) const;

  // Number of completed cache-file writes by this store since it was made.
  std::uint64_t write_count() const;

 private:
  explicit AccountsStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnhold
