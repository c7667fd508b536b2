/*
 * Starts a device-code sign-in and returns its link at once, while a detached coroutine does the
 * rest. That coroutine waits for the user's approval, runs the chain that builds the account
 * record and stores it. Since the caller is gone by then, the ticket is what carries the outcome:
 * it is marked failed, expired or added on each path that ends the sign-in.
 */
#include "accounts/add_account.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <optional>
#include <utility>

#include "accounts/access_token.hpp"
#include "core/escape.hpp"
#include "signin/microsoft_token.hpp"
#include "signin/reasons.hpp"

namespace varnhold {

namespace asio = boost::asio;

namespace {

// One whole line on standard output. A failed write has nowhere to be reported.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a pipe or file is normally buffered, so without the flush the line could show up
  // much later.
  std::fflush(stdout);
}

// The rest of a sign-in, after the link was handed out. It ends on its own;
// its ticket shows where it stands and, at the end, how it ended.
asio::awaitable<void> complete_sign_in(AccountsStore store, std::shared_ptr<HttpsClient> client,
                                       std::shared_ptr<const Settings> settings,
                                       std::string cache_key, DeviceCodeResponse device,
                                       SignIns::Ticket ticket, const TimeSource* time_source) {
  // Read before `device` is moved into the polling call; the failure reason below needs it.
  const std::uint64_t lifetime = device.expires_in;
  std::optional<std::string> default_client_id;
  auto microsoft = co_await get_ms_auth_token(*client, *settings, std::move(device),
                                              std::move(default_client_id), *time_source);
  // The code expired or the token endpoint could not be reached: nothing to store.
  if (!microsoft) {
    std::string reason = polling_reason(microsoft.error(), lifetime, *settings);
    // Only running out of time counts as expired; any other polling error marks the ticket as
    // failed.
    if (microsoft.error().kind == GetMicrosoftAuthTokenError::Kind::Timeout) {
      ticket.expired(reason);
    } else {
      ticket.failed(reason);
    }
    co_return;
  }
  ticket.signing_in();

  ExpiringValue<AccessTokenResponse> msa = std::move(*microsoft);
  auto record = co_await refresh_account(*client, *settings, std::move(cache_key), std::move(msa),
                                         *time_source);
  if (!record) {
    ticket.failed(auth_reason(record.error(), *settings));
    co_return;
  }

  const std::string name = record->profile.name;
  const std::string uuid = account_uuid(*record);
  CachedAccount account = std::move(*record);
  // Signing in again with an account already held replaces its record and does not add a second
  // one, because the store matches by UUID or cache key.
  auto stored = co_await store.set_account(std::move(account));
  if (!stored) {
    ticket.failed("could not store the account: " + stored.error().message);
    co_return;
  }
  // The name comes from the profile service.
  print_line(escape::console_line("Added account: ", name) + "\n");
  // Comes last, so a ticket showing the account as added means that its record is already in the
  // file.
  ticket.added(name, uuid);
}

}  // namespace

// A verification address U and the user code ABCD give `U?otc=ABCD`, so the code travels with the
// link.
std::string sign_in_link(const DeviceCodeResponse& device) {
  return fmt::format("{}?otc={}", device.verification_uri, device.user_code);
}

asio::awaitable<Result<std::string>> add_account(AccountsStore store,
                                                 std::shared_ptr<HttpsClient> client,
                                                 std::shared_ptr<const Settings> settings,
                                                 std::string cache_key, SignIns::Ticket ticket,
                                                 const TimeSource& time_source) {
  std::optional<std::string> default_client_id;
  std::optional<std::string> default_scope;
  auto device = co_await get_ms_link_code(*client, *settings, std::move(default_client_id),
                                          std::move(default_scope));
  if (!device) {
    // The readable reason must be taken before the next line moves the HTTP error out. The ticket
    // gets the reason, the caller the error.
    ticket.failed(device_code_reason(device.error(), *settings));
    co_return std::unexpected(std::move(device.error().http));
  }

  // Built before `device` is moved into the detached coroutine.
  std::string link = sign_in_link(*device);
  auto executor = co_await asio::this_coro::executor;
  // Everything is handed over by value or shared pointer because this frame ends before the
  // sign-in does. The exception is `time_source`, passed as a plain address: it must outlive the
  // detached coroutine, not just this call.
  asio::co_spawn(
      executor,
      complete_sign_in(std::move(store), std::move(client), std::move(settings),
                       std::move(cache_key), std::move(*device), std::move(ticket), &time_source),
      asio::detached);
  co_return link;
}

}  // namespace varnhold
