#pragma once
// Adding an account through the Microsoft device-code sign-in: ask for a code,
// hand back the link at once, and let a detached task wait for the person to
// sign in, run the rest of the chain and store the account.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "accounts/accounts_store.hpp"
#include "accounts/sign_ins.hpp"
#include "core/error.hpp"
#include "core/https_client.hpp"
#include "core/time_source.hpp"
#include "settings.hpp"
#include "signin/records.hpp"

namespace varnhold {

// The link the person opens: "{verification_uri}?otc={user_code}", nothing escaped.
std::string sign_in_link(const DeviceCodeResponse& device);

// Asks for a device code (default client id and scope) and returns the sign-in
// link, or the request's error (then no task is started and `ticket` ends as
// failed with a readable reason). On success a task is started, detached, on
// the calling coroutine's executor: it polls until the person has signed in or
// the code has expired, renews to a Minecraft token and profile, stores the
// record under `cache_key` with `set_account` and prints "Added account:
// <name>" on standard output. The ticket follows it: signing_in once the code
// is confirmed, then added, failed or expired with the reason. The task keeps
// its own copies of the store and the shared handles; `time_source` must outlive
// it (the system time source does).
boost::asio::awaitable<Result<std::string>> add_account(
    AccountsStore store, std::shared_ptr<HttpsClient> client,
    std::shared_ptr<const Settings> settings, std::string cache_key, SignIns::Ticket ticket,
    const TimeSource& time_source = system_time_source());

}  // namespace varnhold
