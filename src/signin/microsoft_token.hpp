#pragma once
// The Microsoft account link of the sign-in chain: the device-code sign-in
// (ask for a code, then poll until the person has signed in) and the renewal
// of a token pair with its refresh token.
//
// Requests go through the shared HTTPS client; `client`, `settings` and
// `time_source` must outlive the call. An absent client id or scope means
// `settings.default_client_id` / `settings.default_scope`. No answer's HTTP
// status is examined: only whether its body reads as the expected record.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/https_client.hpp"
#include "core/time_source.hpp"
#include "settings.hpp"
#include "signin/errors.hpp"
#include "signin/records.hpp"

namespace varnhold {

// Largest token-endpoint answer read while polling; a longer one counts as
// an answer whose body could not be read.
inline constexpr std::size_t max_poll_answer_bytes = 1048576;

// POST <oauth>/oauth20_connect.srf with the form scope, client_id,
// response_type=device_code. Errors are the HTTP client's (a body that is not
// a DeviceCodeResponse: ChainErrc::decode naming the URL).
boost::asio::awaitable<std::expected<DeviceCodeResponse, DeviceCodeError>> get_ms_link_code(
    HttpsClient& client, const Settings& settings, std::optional<std::string> client_id,
    std::optional<std::string> scope);

// Polls <oauth>/oauth20_token.srf?client_id=<id> (form client_id, device_code,
// grant_type=urn:ietf:params:oauth:grant-type:device_code) every
// `device.interval` seconds, waiting before each poll, until an answer reads
// as a token. The deadline (monotonic clock + `device.expires_in`) is fixed
// before the first wait and checked only before each wait. Answers without a
// token are ignored, and so are answers whose body cannot be read (longer
// than max_poll_answer_bytes); a `slow_down` answer adds 5 seconds to the
// interval from then on (RFC 8628). Only the deadline (Timeout) or a
// transport error of the HTTP client (Http) ends polling without a token.
boost::asio::awaitable<
    std::expected<ExpiringValue<AccessTokenResponse>, GetMicrosoftAuthTokenError>>
get_ms_auth_token(HttpsClient& client, const Settings& settings, DeviceCodeResponse device,
                  std::optional<std::string> client_id,
                  const TimeSource& time_source = system_time_source());

// POST <oauth>/oauth20_token.srf with the form scope, client_id,
// grant_type=refresh_token, refresh_token. The body is decoded by the answer's
// charset; a body that is not a token (an OAuth error answer included) is Json.
boost::asio::awaitable<
    std::expected<ExpiringValue<AccessTokenResponse>, RefreshMicrosoftAuthTokenError>>
refresh_ms_auth_token(HttpsClient& client, const Settings& settings, std::string refresh_token,
                      std::optional<std::string> client_id, std::optional<std::string> scope,
                      const TimeSource& time_source = system_time_source());

}  // namespace varnhold
