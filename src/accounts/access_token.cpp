/*
 * Answers with an account's stored Minecraft token and, once that has expired, runs the sign-in
 * chain to replace the whole record. The chain knows no store: it turns a Microsoft token and a
 * cache key into a complete new record, which its caller puts in place. Expiry is tested before
 * and after the wait for the account's refresh lock, and the old token text is compared again
 * under the writer lock. The refresh lock comes first, and the writer lock only after the network
 * work is over.
 */
#include "accounts/access_token.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "signin/microsoft_token.hpp"
#include "signin/minecraft.hpp"
#include "signin/reasons.hpp"

namespace varnhold {
namespace asio = boost::asio;

// Each step feeds the next and the first failure ends the chain, so the caller gets a complete
// record or an error, never a half-filled record.
asio::awaitable<std::expected<CachedAccount, AuthError>> refresh_account(
    HttpsClient& client, const Settings& settings, std::string cache_key,
    ExpiringValue<AccessTokenResponse> msa, const TimeSource& time_source) {
  const std::int64_t now = time_source.unix_now();
  if (msa.is_expired(now)) {
    std::string refresh_token = msa.data.refresh_token;
    std::optional<std::string> no_client_id;
    std::optional<std::string> no_scope;
    auto renewed =
        co_await refresh_ms_auth_token(client, settings, std::move(refresh_token),
                                       std::move(no_client_id), std::move(no_scope), time_source);
    if (!renewed) co_return std::unexpected(AuthError(std::move(renewed.error())));
    msa = std::move(*renewed);
  }

  // Copied, not moved out, because `msa` goes whole into the new record below.
  std::string ms_access_token = msa.data.access_token;
  auto minecraft =
      co_await get_minecraft_token(client, settings, std::move(ms_access_token), time_source);
  if (!minecraft) co_return std::unexpected(std::move(minecraft.error()));

  std::string minecraft_access_token = minecraft->minecraft_access_token;
  auto profile = co_await get_profile(client, settings, std::move(minecraft_access_token));
  if (!profile) co_return std::unexpected(AuthError(std::move(profile.error())));

  CachedAccount record;
  record.cache_key = std::move(cache_key);
  record.msa = std::move(msa);
  record.xbl = std::move(minecraft->xbl);
  record.mca = std::move(minecraft->mca);
  record.profile = std::move(*profile);
  co_return record;
}

asio::awaitable<Result<std::optional<std::string>>> access_token(
    AccountsStore store, HttpsClient& client, const Settings& settings, std::string uuid,
    const TimeSource& time_source, RenewalCause cause) {
  using Token = std::optional<std::string>;

  // Fast path: the current list, no lock, no network.
  std::optional<CachedAccount> current = store.find(uuid);
  if (!current) co_return Token();
  if (!current->mca.is_expired(time_source.unix_now()))
    co_return Token(current->mca.data.access_token);

  // The local shared pointer keeps the mutex alive even if `remove` erases its table entry
  // meanwhile. The guard is declared after it and so is released first.
  std::shared_ptr<AsyncMutex> refresh_lock = store.refresh_lock(uuid);
  AsyncMutex::Guard refreshing = co_await refresh_lock->lock();

  // Another caller may have renewed (or someone removed) the account while
  // this one waited for the lock.
  current = store.find(uuid);
  if (!current) co_return Token();
  if (!current->mca.is_expired(time_source.unix_now()))
    co_return Token(current->mca.data.access_token);
  // The token text serves as a version mark: if the stored record still carries it at commit time,
  // nobody else has replaced the record.
  const std::string old_token = current->mca.data.access_token;

  std::string cache_key = current->cache_key;
  ExpiringValue<AccessTokenResponse> msa = current->msa;
  const std::string name = current->profile.name;
  // The values needed later are copied out above; `current` is empty from here on and must not be
  // read again.
  current.reset();
  // Started after the lock was obtained, so the reported duration leaves out the wait for another
  // caller. A steady clock is unaffected by changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const EventSinks> events = cause.events ? cause.events : operator_log_only();
  auto renewal_event = [&](EventKind kind, std::string reason) {
    Event event{.kind = kind,
                .user = cause.user,
                .account_uuid = uuid,
                .account_name = name,
                .client_address = cause.client_address,
                .reason = std::move(reason),
                .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count(),
                .join_id = cause.join_id,
                .request = cause.request};
    events->emit(std::move(event));
  };
  auto log_failure = [&](std::string reason) {
    renewal_event(EventKind::token_renewal_failed, std::move(reason));
  };
  auto renewed =
      co_await refresh_account(client, settings, std::move(cache_key), std::move(msa), time_source);
  if (!renewed) {
    log_failure(auth_reason(renewed.error(), settings));
    co_return std::unexpected(renewed.error().to_error());
  }
  // The record is replaced in place under `uuid`, so one with a different profile id would put
  // another account's token there. It is dropped before any lock on the list is taken.
  if (account_uuid(*renewed) != uuid) {
    log_failure("the renewed sign-in belongs to another Minecraft profile");
    co_return fail("refreshed account profile changed");
  }

  // The copy edited here is of the list as it stands now, not as it was before the renewal, so
  // changes committed meanwhile are kept. The record is therefore searched for again.
  AccountsStore::Change change = co_await store.begin_change();
  AccountsStore::List& accounts = change.accounts();
  auto found = std::ranges::find_if(
      accounts, [&uuid](const CachedAccount& record) { return account_uuid(record) == uuid; });
  if (found == accounts.end()) co_return Token();
  // Replaced by another writer meanwhile (the account added again): its
  // record is newer than ours.
  if (found->mca.data.access_token != old_token) co_return Token(found->mca.data.access_token);
  // Taken out before the record is moved into the list.
  std::string fresh = renewed->mca.data.access_token;
  *found = std::move(*renewed);
  auto committed = co_await change.commit();
  if (!committed) {
    log_failure("could not store the renewed tokens: " + committed.error().message);
    co_return std::unexpected(committed.error());
  }
  // Sent only after the commit, so this event means that the new tokens are in the file and in the
  // published list.
  renewal_event(EventKind::token_renewed, {});
  co_return Token(std::move(fresh));
}

}  // namespace varnhold
