#pragma once
// Handing out a valid Minecraft access token for an account, renewing the
// account through the sign-in chain when its token has expired.
//
// `access_token` answers from memory while the stored `mca` is valid (no
// network, no wait). Otherwise it takes the account's refresh lock, so that
// concurrent callers cause one renewal: whoever gets the lock first renews
// and commits, the others then find the fresh token. The renewal runs with no
// store lock held; the commit replaces the record in place only if the stored
// token is still the one read before the renewal (a record replaced meanwhile
// wins, a record removed meanwhile stays removed). A failed cache-file write
// leaves the list exactly as it was. A renewal is an event, naming the
// account and what caused it; a failed one carries a readable reason (the
// operator log's `token-refresh-failed` line).
//
// `client`, `settings` and `time_source` must outlive the call.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "accounts/accounts_store.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/https_client.hpp"
#include "core/time_source.hpp"
#include "settings.hpp"
#include "signin/errors.hpp"
#include "signin/records.hpp"

namespace varnhold {

// Who and what asked for a token: named by the renewal's event, if one happens.
struct RenewalCause {
  std::string user;
  std::string request;  // "join", "certificates"
  std::string join_id;
  std::string client_address;
  std::shared_ptr<const EventSinks> events;  // the operator log alone when none
};

// `uuid` must be canonical (normalize_uuid); any other text matches nothing.
// Result: the token; none when no account has that UUID (also when it was
// removed during the renewal); or an error whose text is the AuthError text,
// "refreshed account profile changed", or the cache-file write error.
boost::asio::awaitable<Result<std::optional<std::string>>> access_token(
    AccountsStore store, HttpsClient& client, const Settings& settings, std::string uuid,
    const TimeSource& time_source = system_time_source(), RenewalCause cause = {});

// Renews an account without touching any store or lock: the Microsoft token
// only when `msa` has expired (with the default client id and scope), then the
// Minecraft token and the profile. The new record keeps `cache_key` and the
// (possibly renewed) `msa`; `xbl`, `mca` and `profile` are new. Also the last
// step of adding an account.
boost::asio::awaitable<std::expected<CachedAccount, AuthError>> refresh_account(
    HttpsClient& client, const Settings& settings, std::string cache_key,
    ExpiringValue<AccessTokenResponse> msa, const TimeSource& time_source = system_time_source());

}  // namespace varnhold
