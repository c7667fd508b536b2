/*
 * Trades a Microsoft access token for a Minecraft token and fetches the player profile.
 * get_minecraft_token runs its steps strictly in order, since each needs the output of the one
 * before: the Xbox Live user token obtains the XSTS token, and the user hash and XSTS token
 * together form the identity for the login. get_profile stands apart and takes the resulting
 * Minecraft token. When an answer does not read as its record, the error keeps facts about that
 * answer, and the readable reasons are built from them.
 */
#include "signin/minecraft.hpp"

#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "signin/answers.hpp"
#include "signin/xbox_live.hpp"

namespace varnhold {
namespace asio = boost::asio;

asio::awaitable<std::expected<ExpiringValue<MinecraftAuthResponse>, MinecraftAuthError>>
auth_with_minecraft(HttpsClient& client, const Settings& settings, std::string user_hash,
                    std::string xsts_token, const TimeSource& time_source) {
  const json::Json body = {{"identityToken", "XBL3.0 x=" + user_hash + ";" + xsts_token}};
  HttpsRequest request;
  request.service = OutboundService::minecraft;
  request.method = "POST";
  request.url = settings.minecraft_services_base + "/authentication/login_with_xbox";
  request.headers = {{"Accept", "application/json"}};
  set_json_body(request, body);
  // Kept because request is moved into the client, while read_answer still needs the URL
  // afterwards.
  const std::string url = request.url;
  auto response = co_await client.request(std::move(request));
  if (!response) co_return std::unexpected(MinecraftAuthError{response.error(), {}});
  auto answer = read_answer<MinecraftAuthResponse>(url, response->body);
  if (!answer) {
    co_return std::unexpected(MinecraftAuthError{answer.error(), answer_facts(*response)});
  }
  ExpiringValue<MinecraftAuthResponse> result;
  // Counted from the clock after the answer has arrived: at second 1000 with expires_in 600,
  // expires_at is 1600 and the token reads as expired from 1601.
  result.expires_at = expiry_after(time_source.unix_now(), answer->expires_in);
  result.data = std::move(*answer);
  co_return result;
}

asio::awaitable<std::expected<MinecraftTokenResponse, AuthError>> get_minecraft_token(
    HttpsClient& client, const Settings& settings, std::string ms_access_token,
    const TimeSource& time_source) {
  auto xbl = co_await auth_with_xbox_live(client, settings, std::move(ms_access_token));
  if (!xbl) co_return std::unexpected(AuthError(std::move(xbl.error())));
  // The time is passed to get explicitly; its default argument would call unix_now() and bypass
  // time_source.
  const std::int64_t xbl_checked_at = time_source.unix_now();
  if (xbl->get(xbl_checked_at) == nullptr) {
    co_return std::unexpected(
        AuthError::expired_on_arrival("Xbox Live auth token shouldn't have expired yet"));
  }

  // Copied, not moved, as xbl is returned whole in the result and must keep its token.
  std::string user_token = xbl->data.token;
  auto xsts = co_await obtain_xsts_for_minecraft(client, settings, std::move(user_token));
  if (!xsts) co_return std::unexpected(AuthError(std::move(xsts.error())));

  std::string user_hash = xbl->data.user_hash;
  std::string xsts_token = std::move(*xsts);
  auto mca = co_await auth_with_minecraft(client, settings, std::move(user_hash),
                                          std::move(xsts_token), time_source);
  if (!mca) co_return std::unexpected(AuthError(std::move(mca.error())));
  const std::int64_t mca_checked_at = time_source.unix_now();
  if (mca->get(mca_checked_at) == nullptr) {
    co_return std::unexpected(
        AuthError::expired_on_arrival("Minecraft auth shouldn't have expired yet"));
  }

  MinecraftTokenResponse result;
  // Must come before the move of *mca below, or it would copy from a moved-from record.
  result.minecraft_access_token = mca->data.access_token;
  result.mca = std::move(*mca);
  result.xbl = std::move(*xbl);
  co_return result;
}

asio::awaitable<std::expected<ProfileResponse, GetProfileError>> get_profile(
    HttpsClient& client, const Settings& settings, std::string minecraft_access_token) {
  HttpsRequest request;
  request.service = OutboundService::minecraft;
  request.method = "GET";
  request.url = settings.minecraft_services_base + "/minecraft/profile";
  request.headers = {{"Authorization", "Bearer " + minecraft_access_token}};
  const std::string url = request.url;
  auto response = co_await client.request(std::move(request));
  if (!response) co_return std::unexpected(GetProfileError{response.error(), {}});
  auto profile = read_answer<ProfileResponse>(url, response->body);
  // A refusal such as 404 surfaces here, as a body that is not a profile; its status travels on in
  // the facts, so the reason can tell it apart.
  if (!profile) {
    co_return std::unexpected(GetProfileError{profile.error(), answer_facts(*response)});
  }
  co_return std::move(*profile);
}

}  // namespace varnhold
