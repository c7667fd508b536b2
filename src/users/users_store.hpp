#pragma once
// The owner of users.toml and its in-memory copy.
//
// The document is a Published<UsersFile> (core/published.hpp): readers take an
// immutable snapshot and never wait; every change copies the document, edits
// and (where the operation asks for it) validates the copy, writes it to the
// file and only then publishes it, under one writer lock, so the file is never
// written by two at once, a reader never sees a change whose write has not
// completed, and memory always equals the file.
//
// A UsersStore is a handle: copies share the same document, file and lock.
// `const` refers to the handle, not to the users.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "users/user.hpp"
#include "users/users_file.hpp"

namespace varnhold {

class UsersStore {
 public:
  // The start-up sequence: read `path`; when it does not exist, create a first
  // administrator, write it, and only then print its key to `out` (once);
  // migrate plain-text keys and normalise account lists; validate; write the
  // file back only if migration or normalisation changed something. The
  // error's message is the text start-up reports after "failed to load
  // users.toml: ".
  static boost::asio::awaitable<Result<UsersStore>> load(std::filesystem::path path,
                                                         std::ostream& out);
  // The same, printing to standard output.
  static boost::asio::awaitable<Result<UsersStore>> load(std::filesystem::path path);

  // Writes the current document to the file (serialised with changes).
  boost::asio::awaitable<Result<void>> save() const;

  // Copies of all users, in file order.
  std::vector<User> list() const;
  // The first user whose name equals `name` byte for byte.
  std::optional<User> find_by_name(std::string_view name) const;
  // The first user in file order whose salted hash of `api_key` matches. No
  // length check: callers refuse keys outside 32..256 bytes before hashing.
  std::optional<User> find_by_api_key(std::string_view api_key) const;
  // The same two lookups without a copy: the user inside the snapshot it was
  // found in, which the handle keeps alive (a later change of the users
  // publishes a new snapshot and leaves this one as it was). Null: no match.
  UserHandle user_by_name(std::string_view name) const;
  UserHandle user_by_api_key(std::string_view api_key) const;

  // Removes the canonical account UUID from every user's list and writes the
  // file (even when nothing changed). No validation. On error the users stay
  // as they were, in memory and on disk.
  boost::asio::awaitable<Result<void>> remove_account_uuid(std::string uuid) const;

  // Creates or updates the user `username` (keyed by exact name). A non-empty
  // `api_key` must pass the key rules and match no other user's salted hash;
  // it gets a fresh salt. Without one (none or empty) an existing user keeps
  // its credentials and a new user is refused. The record is rebuilt from the
  // arguments alone, its `uuids` normalised; an update keeps the user's place,
  // a new user is appended. Validated and written before it is installed; on
  // error nothing changes.
  boost::asio::awaitable<Result<void>> upsert(std::string username,
                                              std::optional<std::string> api_key,
                                              std::vector<std::string> uuids, bool admin) const;

  // Removes the first user named `name`. false: no such user, nothing written.
  // Validated and written before it is installed; on error nothing changes.
  boost::asio::awaitable<Result<bool>> remove_by_name(std::string name) const;

  const std::filesystem::path& path() const;

 private:
  struct State;
  enum class Validation { skip, run };
  // Edits the copy; returns true to commit it, false to leave everything as it
  // is without writing, or an error that drops the copy.
  using Edit = std::function<Result<bool>(UsersFile&)>;

  explicit UsersStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<const UsersFile> snapshot() const;

  // One change of the Published document: copy, edit, validate, write, publish.
  // Returns whether the edit committed a change. `edit` must stay alive until
  // this completes.
  boost::asio::awaitable<Result<bool>> mutate(const Edit& edit, Validation validation) const;

  std::shared_ptr<State> state_;
};

}  // namespace varnhold
