/*
 * Obtains Microsoft tokens in two ways: a device code that is then polled until a token arrives,
 * or a refresh token exchanged in a single request. The device answer from the first function
 * feeds the polling one, which takes its lifetime, polling interval and code from it. Both token
 * functions turn the lifetime in the answer into an absolute wall-clock expiry, while the polling
 * deadline runs on the monotonic clock, so setting the system time does not move it. Failures come
 * back as values in std::expected.
 */
#include "signin/microsoft_token.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/clock.hpp"
#include "signin/answers.hpp"

namespace varnhold {
namespace asio = boost::asio;

namespace {

using std::chrono::steady_clock;

// Keeps durations inside the clock's range whatever the service sends.
constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;

// Adds a service-supplied lifetime to `now`, giving the clock's largest time point when the sum
// would not fit.
steady_clock::time_point deadline_after(steady_clock::time_point now, std::uint64_t seconds) {
  // The cast drops the fraction of a second, so any count below `room` can be added without
  // overflow.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return steady_clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

asio::awaitable<std::expected<DeviceCodeResponse, DeviceCodeError>> get_ms_link_code(
    HttpsClient& client, const Settings& settings, std::optional<std::string> client_id,
    std::optional<std::string> scope) {
  HttpsRequest request;
  request.service = OutboundService::microsoft;
  request.method = "POST";
  request.url = settings.microsoft_oauth_base + "/oauth20_connect.srf";
  set_form_body(request, {{"scope", scope.value_or(settings.default_scope)},
                          {"client_id", client_id.value_or(settings.default_client_id)},
                          {"response_type", "device_code"}});
  // The request is moved into the call below, so the URL is copied first for use in a decode
  // error.
  const std::string url = request.url;
  auto response = co_await client.request(std::move(request));
  // No answer arrived, so the facts stay empty with status 0.
  if (!response) co_return std::unexpected(DeviceCodeError{response.error(), {}});
  auto device = read_answer<DeviceCodeResponse>(url, response->body);
  // The error names the URL and what the reader objected to; the facts add the status and any
  // refusal code from the same body.
  if (!device) co_return std::unexpected(DeviceCodeError{device.error(), answer_facts(*response)});
  co_return std::move(*device);
}

asio::awaitable<std::expected<ExpiringValue<AccessTokenResponse>, GetMicrosoftAuthTokenError>>
get_ms_auth_token(HttpsClient& client, const Settings& settings, DeviceCodeResponse device,
                  std::optional<std::string> client_id, const TimeSource& time_source) {
  const std::string id = client_id.value_or(settings.default_client_id);
  const steady_clock::time_point deadline =
      deadline_after(time_source.monotonic_now(), device.expires_in);
  // The cap applies before the signed cast and keeps the wait representable: kMaxSeconds is
  // 3,153,600,000, about 3.15e18 ns, which fits a 64-bit nanosecond count.
  std::chrono::seconds interval(static_cast<std::int64_t>(std::min(device.interval, kMaxSeconds)));
  const std::string url =
      settings.microsoft_oauth_base + "/oauth20_token.srf?" + form_urlencoded({{"client_id", id}});
  for (;;) {
    // Each `continue` below comes back through this check, which is what ends polling when no
    // token arrives. A lifetime of 0 times out here before any request is sent.
    if (!(time_source.monotonic_now() < deadline)) {
      co_return std::unexpected(GetMicrosoftAuthTokenError::timeout());
    }
    // The wait comes before the first poll as well as between later ones; an interval of 0 polls
    // without pausing.
    if (interval.count() > 0) co_await time_source.sleep(interval);

    // Built anew in each round because the previous request was moved into the client.
    HttpsRequest request;
    request.service = OutboundService::microsoft;
    request.method = "POST";
    request.url = url;
    request.max_body_bytes = max_poll_answer_bytes;
    set_form_body(request, {{"client_id", id},
                            {"device_code", device.device_code},
                            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
    auto response = co_await client.request(std::move(request));
    if (!response) {
      // An answer arrived but its body could not be read: like any other
      // answer without a token, it leads to the next poll.
      if (response.error().code == HttpsErrc::body_too_large ||
          response.error().code == HttpsErrc::body_unreadable) {
        continue;
      }
      // Other client errors end the sign-in at once instead of waiting for the next poll.
      co_return std::unexpected(GetMicrosoftAuthTokenError::from_http(response.error()));
    }
    // Until the person has signed in, the answer is an error object; whatever
    // it says, only the deadline ends the sign-in.
    auto token = parse_record<AccessTokenResponse>(response->body);
    if (!token) {
      // RFC 8628: slow_down asks for 5 more seconds between this and every later poll.
      if (answer_facts(*response).oauth_error == "slow_down" &&
          static_cast<std::uint64_t>(interval.count()) < kMaxSeconds) {
        // The increase lasts because `interval` lives outside the loop: starting from 5, two
        // slow_down answers make the waits 10 and then 15 seconds. The bound above stops further
        // growth once kMaxSeconds is reached.
        interval += std::chrono::seconds(5);
      }
      continue;
    }
    ExpiringValue<AccessTokenResponse> result;
    // The lifetime counts from when the answer is handled: at Unix time 1,700,000,000, 3600
    // seconds gives 1,700,003,600. It is read before the token is moved from.
    result.expires_at = expiry_after(time_source.unix_now(), token->expires_in);
    result.data = std::move(*token);
    co_return result;
  }
}

asio::awaitable<std::expected<ExpiringValue<AccessTokenResponse>, RefreshMicrosoftAuthTokenError>>
refresh_ms_auth_token(HttpsClient& client, const Settings& settings, std::string refresh_token,
                      std::optional<std::string> client_id, std::optional<std::string> scope,
                      const TimeSource& time_source) {
  using Kind = RefreshMicrosoftAuthTokenError::Kind;
  HttpsRequest request;
  request.service = OutboundService::microsoft;
  request.method = "POST";
  request.url = settings.microsoft_oauth_base + "/oauth20_token.srf";
  set_form_body(request, {{"scope", scope.value_or(settings.default_scope)},
                          {"client_id", client_id.value_or(settings.default_client_id)},
                          {"grant_type", "refresh_token"},
                          {"refresh_token", refresh_token}});
  auto response = co_await client.request(std::move(request));
  if (!response) {
    co_return std::unexpected(RefreshMicrosoftAuthTokenError{Kind::Http, response.error(), {}});
  }
  // Unlike the polling path, this one converts the body to UTF-8 by its declared character set
  // before parsing.
  const std::string text = decode_body_text(*response);
  auto token = parse_record<AccessTokenResponse>(text);
  if (!token) {
    // Keeps the JSON reader's own error, without the URL wording that read_answer would add. The
    // facts are read from the raw body, not from the converted text.
    co_return std::unexpected(
        RefreshMicrosoftAuthTokenError{Kind::Json, token.error(), answer_facts(*response)});
  }
  ExpiringValue<AccessTokenResponse> result;
  result.expires_at = expiry_after(time_source.unix_now(), token->expires_in);
  result.data = std::move(*token);
  co_return result;
}

}  // namespace varnhold
