#pragma once
// The account cache's secrets sealed at rest (opt-in: `seal_key_file` in
// config.toml). Only the four token fields of each record are sealed, in
// place, each one a sealed value of core/seal.hpp; the structure, names,
// UUIDs and expiry times stay readable:
//
//   msa.data.access_token  msa.data.refresh_token  xbl.data.token  mca.data.access_token
//
// The context of each value (its associated data after "vh1" NUL) is
//
//   field path NUL account UUID NUL cache_key
//
// for example "mca.data.access_token" NUL "0123456789abcdef0123456789abcdef"
// NUL "k3Y...". The field path and the canonical account UUID (32 lowercase
// hex digits) have fixed forms without NUL and the cache_key, whatever it
// holds, comes last, so two different places never share a context: a value
// copied to another field or another account does not open.
//
// Memory always holds the clear tokens; only the file is sealed. Every write
// seals every field afresh (new nonces); a load opens them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/seal.hpp"
#include "signin/records.hpp"

namespace varnhold {

struct CacheSealing {
  // Seals every write of the file; none: the file is clear, as without sealing.
  std::shared_ptr<const SealKey> key;
  // Opens values sealed before a key rotation (`seal_previous_key_file`).
  std::shared_ptr<const SealKey> previous;
  // Writes a clear file although `key` is set (`unseal = true`), to leave sealing.
  bool unseal = false;

  // The key every write seals with, or nullptr for a clear file.
  const SealKey* write_key() const { return unseal ? nullptr : key.get(); }

  // Reads the key files named in config.toml (core/seal_key_file.hpp has the
  // refusals). Blocking: run it on the blocking pool.
  static Result<CacheSealing> from_files(const std::optional<std::filesystem::path>& key_file,
                                         const std::optional<std::filesystem::path>& previous_file,
                                         bool unseal);
};

// The context a field of `record` is sealed for (see above).
std::string seal_context(std::string_view field_path, const CachedAccount& record);

// A copy of `record` with its four secret fields sealed under `key`.
Result<CachedAccount> seal_account(const CachedAccount& record, const SealKey& key);

// What the fields of a loaded file were.
struct CacheFileState {
  bool any_clear = false;     // a secret field held a clear token
  bool any_sealed = false;    // a secret field held a sealed value
  bool any_previous = false;  // a sealed value opened only with the previous key

  // Whether start-up must rewrite the file to bring it to the form `sealing`
  // asks for: sealed with the current key, or clear.
  bool needs_rewrite(const CacheSealing& sealing) const;
};

// Opens every sealed field of `records` in place, with the key or else the
// previous key. `file_name` names the file in the errors, which are whole
// start-up messages and never carry a token:
//   NAME holds sealed tokens, and config.toml sets no seal_key_file
//   NAME: FIELD of account UUID does not open with the seal key (a wrong key,
//       or the file was altered)      ["seal keys" when a previous key is set]
//   NAME holds both sealed and clear tokens (the file was altered)
Result<CacheFileState> unseal_accounts(std::vector<CachedAccount>& records,
                                       const CacheSealing& sealing, std::string_view file_name);

}  // namespace varnhold
