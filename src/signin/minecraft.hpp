#pragma once
// The Minecraft services links of the sign-in chain, and the chain's entry
// point `get_minecraft_token` (Xbox Live user token → XSTS → Minecraft login).
// `client`, `settings` and `time_source` must outlive the call. No answer's HTTP
// status is examined.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "core/https_client.hpp"
#include "core/time_source.hpp"
#include "settings.hpp"
#include "signin/errors.hpp"
#include "signin/records.hpp"

namespace varnhold {

struct MinecraftTokenResponse {
  ExpiringValue<MinecraftAuthResponse> mca;
  ExpiringValue<XboxLiveAuth> xbl;
  std::string minecraft_access_token;  // a copy of mca.data.access_token
};

// POST <minecraft_services_base>/authentication/login_with_xbox with Accept
// then Content-Type and the body {"identityToken":"XBL3.0 x=<hash>;<xsts>"}.
// expires_at = time_source.unix_now() at receipt + expires_in.
boost::asio::awaitable<std::expected<ExpiringValue<MinecraftAuthResponse>, MinecraftAuthError>>
auth_with_minecraft(HttpsClient& client, const Settings& settings, std::string user_hash,
                    std::string xsts_token, const TimeSource& time_source = system_time_source());

// The chain from a Microsoft access token to a Minecraft token; stops at the
// first failing step (GetXboxLiveAuth, GetXboxLiveAuthToken,
// GetMinecraftAuthToken) and fails with ExpiredOnArrival when the Xbox Live
// or the Minecraft token just obtained already reads as expired.
boost::asio::awaitable<std::expected<MinecraftTokenResponse, AuthError>> get_minecraft_token(
    HttpsClient& client, const Settings& settings, std::string ms_access_token,
    const TimeSource& time_source = system_time_source());

// GET <minecraft_services_base>/minecraft/profile with
// "Authorization: Bearer <token>".
boost::asio::awaitable<std::expected<ProfileResponse, GetProfileError>> get_profile(
    HttpsClient& client, const Settings& settings, std::string minecraft_access_token);

}  // namespace varnhold
