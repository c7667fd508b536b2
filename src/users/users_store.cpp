#include "users/users_store.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include "core/blocking.hpp"
#include "core/constant_time.hpp"
#include "core/files.hpp"
#include "core/published.hpp"
#include "core/sha256.hpp"
#include "state_file.hpp"
#include "users/api_keys.hpp"
#include "users/users_file.hpp"

namespace varnhold {

namespace fs = std::filesystem;

// Keys that matched recently, so that a request costs one keyed hash and one
// salted hash instead of one salted hash per user. Entries belong to the
// snapshot they were found in; any change of the users empties the cache, so
// a removed or re-keyed user's key fails on the very next request. Keyed with
// a secret of this process: the table never holds anything a key can be
// recovered or tried from. The final comparison is still the salted,
// constant-time one.
class KeyCache {
 public:
  // The raw bytes: the table only compares them, so no hex text is needed.
  Sha256Digest digest(std::string_view api_key) const { return sha256({secret(), api_key}); }

  std::optional<std::size_t> find(const std::shared_ptr<const UsersFile>& users,
                                  const Sha256Digest& digest) {
    std::lock_guard lock(mutex_);
    if (users_ != users) return std::nullopt;
    auto it = index_.find(digest);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  void remember(const std::shared_ptr<const UsersFile>& users, const Sha256Digest& digest,
                std::size_t position) {
    std::lock_guard lock(mutex_);
    if (users_ != users || index_.size() >= max_entries) {
      index_.clear();
      users_ = users;  // held, so that its address cannot name a later snapshot
    }
    index_.emplace(digest, position);
  }

 private:
  static constexpr std::size_t max_entries = 4096;

  // The digests are keyed with a secret and so already evenly spread: their
  // first bytes serve as the bucket hash.
  struct DigestHash {
    std::size_t operator()(const Sha256Digest& digest) const {
      std::size_t value = 0;
      std::memcpy(&value, digest.data(), sizeof value);
      return value;
    }
  };

  // Drawn at the first lookup rather than at start-up: until a request needs
  // it, the server leaves the crypto library uninitialised (about 2 MB).
  const std::string& secret() const {
    std::call_once(secret_once_, [this] { secret_ = random_alphanumeric(32); });
    return secret_;
  }

  mutable std::once_flag secret_once_;
  mutable std::string secret_;
  std::mutex mutex_;  // held for the table operation only
  std::shared_ptr<const UsersFile> users_;
  std::unordered_map<Sha256Digest, std::size_t, DigestHash> index_;
};

namespace {

// Serialises `document` and writes it to `path` with the atomic state-file write.
boost::asio::awaitable<Result<void>> write_users_file(fs::path path, const UsersFile& document) {
  auto text = serialize_users_file(document);
  if (!text) co_return std::unexpected(text.error());
  std::string contents = std::move(*text);
  co_return co_await atomic_write(std::move(path), std::move(contents));
}

}  // namespace

struct UsersStore::State {
  explicit State(fs::path p, UsersFile document)
      : path(std::move(p)), users(std::move(document), [this](const UsersFile& written) {
          return write_users_file(path, written);
        }) {}

  const fs::path path;
  Published<UsersFile> users;
  KeyCache keys;
};

boost::asio::awaitable<Result<UsersStore>> UsersStore::load(fs::path path) {
  return load(std::move(path), std::cout);
}

boost::asio::awaitable<Result<UsersStore>> UsersStore::load(fs::path path, std::ostream& out) {
  auto read = [&path]() { return read_file(path); };
  auto read_result = co_await run_blocking(read);
  if (!read_result) co_return std::unexpected(read_result.error());

  UsersFile document;
  if (!*read_result) {
    out << "users.toml not found, creating default" << std::endl;
    FreshAdmin created = fresh_admin();
    auto text = serialize_users_file(created.document);
    if (!text) co_return std::unexpected(text.error());
    std::string contents = std::move(*text);
    auto written = co_await atomic_write(path, contents);
    if (!written) co_return std::unexpected(written.error());
    out << "Initial admin API key (shown once): " << created.api_key << std::endl;
    document = std::move(created.document);
  } else {
    auto parsed = parse_users_file(**read_result);
    if (!parsed) co_return std::unexpected(parsed.error());
    document = std::move(*parsed);
  }

  auto migrated = migrate_api_keys(document);
  if (!migrated) co_return std::unexpected(migrated.error());
  auto normalized = normalize_user_uuids(document);
  if (!normalized) co_return std::unexpected(normalized.error());
  if (auto valid = validate_users(document); !valid) co_return std::unexpected(valid.error());

  UsersStore store(std::make_shared<State>(std::move(path), std::move(document)));
  if (*migrated || *normalized) {
    // The plain-text keys must not stay on disk, and the file must match memory.
    auto saved = co_await store.save();
    if (!saved) co_return std::unexpected(saved.error());
  }
  co_return store;
}

const fs::path& UsersStore::path() const {
  return state_->path;
}

std::shared_ptr<const UsersFile> UsersStore::snapshot() const {
  return state_->users.snapshot();
}

boost::asio::awaitable<Result<void>> UsersStore::save() const {
  // Under the writer lock, so this write cannot land after a newer change's.
  auto state = state_;
  co_return co_await state->users.write_current();
}

boost::asio::awaitable<Result<bool>> UsersStore::mutate(const Edit& edit,
                                                        Validation validation) const {
  auto state = state_;  // keeps the document alive while the change runs
  auto change = co_await state->users.begin_change();
  UsersFile& copy = change.value();
  auto edited = edit(copy);
  if (!edited) co_return std::unexpected(edited.error());
  if (!*edited) co_return false;
  if (validation == Validation::run) {
    if (auto valid = validate_users(copy); !valid) co_return std::unexpected(valid.error());
  }
  auto committed = co_await change.commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return true;
}

std::vector<User> UsersStore::list() const {
  return snapshot()->user;
}

std::optional<User> UsersStore::find_by_name(std::string_view name) const {
  if (auto user = user_by_name(name)) return *user;
  return std::nullopt;
}

std::optional<User> UsersStore::find_by_api_key(std::string_view api_key) const {
  if (auto user = user_by_api_key(api_key)) return *user;
  return std::nullopt;
}

UserHandle UsersStore::user_by_name(std::string_view name) const {
  auto current = snapshot();
  for (const User& user : current->user) {
    // Shares the snapshot's ownership: nothing is copied.
    if (user.username == name) return UserHandle(current, &user);
  }
  return nullptr;
}

UserHandle UsersStore::user_by_api_key(std::string_view api_key) const {
  auto current = snapshot();
  const auto& users = current->user;
  const Sha256Digest digest = state_->keys.digest(api_key);
  if (auto position = state_->keys.find(current, digest); position && *position < users.size()) {
    const User& user = users[*position];
    if (api_key_matches(api_key, user)) return UserHandle(current, &user);
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    const User& user = users[i];
    if (api_key_matches(api_key, user)) {
      state_->keys.remember(current, digest, i);
      return UserHandle(current, &user);
    }
  }
  return nullptr;
}

boost::asio::awaitable<Result<void>> UsersStore::remove_account_uuid(std::string uuid) const {
  const std::string target = std::move(uuid);
  const Edit edit = [&target](UsersFile& document) -> Result<bool> {
    for (User& user : document.user) std::erase(user.uuids, target);
    return true;
  };
  auto done = co_await mutate(edit, Validation::skip);
  if (!done) co_return std::unexpected(done.error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> UsersStore::upsert(std::string username,
                                                        std::optional<std::string> api_key,
                                                        std::vector<std::string> uuids,
                                                        bool admin) const {
  const std::string name = std::move(username);
  const std::optional<std::string> key = std::move(api_key);
  const std::vector<std::string> account_uuids = std::move(uuids);
  const Edit edit = [&](UsersFile& document) -> Result<bool> {
    auto existing = std::find_if(document.user.begin(), document.user.end(),
                                 [&name](const User& user) { return user.username == name; });
    // Rebuilt from the arguments alone: nothing else of an existing user carries over.
    User record;
    record.username = name;
    record.uuids = account_uuids;
    record.admin = admin;
    if (key && !key->empty()) {
      if (auto valid = validate_api_key(*key); !valid) return std::unexpected(valid.error());
      for (auto it = document.user.begin(); it != document.user.end(); ++it) {
        if (it == existing) continue;
        // Salts differ per user, so only hashing with each salt can find a collision.
        if (constant_time_eq(hash_api_key(*key, it->salt), it->api_key_hash)) {
          return fail("API keys must be unique");
        }
      }
      record.salt = random_alphanumeric(generated_salt_length);
      record.api_key_hash = hash_api_key(*key, record.salt);
    } else {
      if (existing == document.user.end()) return fail("API key is required for a new user");
      record.salt = existing->salt;
      record.api_key_hash = existing->api_key_hash;
    }

    UsersFile single{.user = {std::move(record)}};
    auto normalized = normalize_user_uuids(single);
    if (!normalized) return std::unexpected(normalized.error());
    if (existing != document.user.end()) {
      *existing = std::move(single.user.front());
    } else {
      document.user.push_back(std::move(single.user.front()));
    }
    return true;
  };
  auto done = co_await mutate(edit, Validation::run);
  if (!done) co_return std::unexpected(done.error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<bool>> UsersStore::remove_by_name(std::string name) const {
  const std::string target = std::move(name);
  const Edit edit = [&target](UsersFile& document) -> Result<bool> {
    auto it = std::find_if(document.user.begin(), document.user.end(),
                           [&target](const User& user) { return user.username == target; });
    if (it == document.user.end()) return false;
    document.user.erase(it);
    return true;
  };
  co_return co_await mutate(edit, Validation::run);
}

}  // namespace varnhold
