/*
 * Converts the token fields of account records between their clear form in memory and their sealed
 * form in the file. Sealing and opening walk the same table of fields and build the same context
 * for each value, so both must stay in step. Sealing fills a copy and leaves the caller's record
 * clear, while opening replaces the values in place and reports what it found, from which
 * needs_rewrite decides whether the file has to be written again.
 */
#include "accounts/cache_sealing.hpp"

#include <fmt/format.h>

#include <array>

#include "core/seal_key_file.hpp"

namespace varnhold {
namespace {

// The path goes into the seal context as well as the error messages, so renaming one stops values
// already sealed under the old path from opening.
struct SecretField {
  std::string_view path;
  std::string& (*of)(CachedAccount&);
};

// The four secrets of a record, in file order.
constexpr std::array<SecretField, 4> secret_fields{{
    {"msa.data.access_token",
     [](CachedAccount& a) -> std::string& { return a.msa.data.access_token; }},
    {"msa.data.refresh_token",
     [](CachedAccount& a) -> std::string& { return a.msa.data.refresh_token; }},
    {"xbl.data.token", [](CachedAccount& a) -> std::string& { return a.xbl.data.token; }},
    {"mca.data.access_token",
     [](CachedAccount& a) -> std::string& { return a.mca.data.access_token; }},
}};

}  // namespace

Result<CacheSealing> CacheSealing::from_files(
    const std::optional<std::filesystem::path>& key_file,
    const std::optional<std::filesystem::path>& previous_file, bool unseal) {
  CacheSealing out;
  out.unseal = unseal;
  if (key_file) {
    auto key = read_seal_key_file(*key_file);
    if (!key) return std::unexpected(key.error());
    out.key = std::make_shared<const SealKey>(*key);
  }
  if (previous_file) {
    auto previous = read_seal_key_file(*previous_file);
    if (!previous) return std::unexpected(previous.error());
    out.previous = std::make_shared<const SealKey>(*previous);
  }
  return out;
}

std::string seal_context(std::string_view field_path, const CachedAccount& record) {
  std::string out(field_path);
  out.push_back('\0');
  out.append(record.profile.id.simple());
  out.push_back('\0');
  out.append(record.cache_key);
  return out;
}

Result<CachedAccount> seal_account(const CachedAccount& record, const SealKey& key) {
  CachedAccount out = record;
  for (const SecretField& field : secret_fields) {
    std::string& value = field.of(out);
    auto sealed = seal(key, value, seal_context(field.path, record));
    if (!sealed) return std::unexpected(sealed.error());
    value = std::move(*sealed);
  }
  return out;
}

bool CacheFileState::needs_rewrite(const CacheSealing& sealing) const {
  // With a write key, clear or previous-key values call for a rewrite. Without one, any sealed
  // value does: for example, unseal = true on a sealed file makes write_key() null and any_sealed
  // true, so the file is rewritten clear.
  if (sealing.write_key() != nullptr) return any_clear || any_previous;
  return any_sealed;
}

Result<CacheFileState> unseal_accounts(std::vector<CachedAccount>& records,
                                       const CacheSealing& sealing, std::string_view file_name) {
  CacheFileState state;
  for (CachedAccount& record : records) {
    for (const SecretField& field : secret_fields) {
      std::string& value = field.of(record);
      if (!is_sealed(value)) {
        state.any_clear = true;
        continue;
      }
      state.any_sealed = true;
      if (!sealing.key) {
        return fail(fmt::format("{} holds sealed tokens, and config.toml sets no seal_key_file",
                                file_name));
      }
      const std::string context = seal_context(field.path, record);
      std::optional<std::string> opened = unseal(*sealing.key, value, context);
      // The previous key is tried only after the current one fails. One such success marks the
      // whole file.
      if (!opened && sealing.previous) {
        opened = unseal(*sealing.previous, value, context);
        state.any_previous = state.any_previous || opened.has_value();
      }
      if (!opened) {
        return fail(fmt::format(
            "{}: {} of account {} does not open with the seal key{} (a wrong key, or the file "
            "was altered)",
            file_name, field.path, record.profile.id.simple(), sealing.previous ? "s" : ""));
      }
      value = std::move(*opened);
    }
    // The flags add up over all records, so a clear first record followed by a sealed second one
    // is refused at the second. Values opened before an error stay opened in the caller's vector.
    if (state.any_clear && state.any_sealed) {
      return fail(
          fmt::format("{} holds both sealed and clear tokens (the file was altered)", file_name));
    }
  }
  return state;
}

}  // namespace varnhold
