#pragma once
// The Xbox Live links of the sign-in chain: the user token (from the Microsoft
// access token) and the XSTS token for the Minecraft services. `client` and
// `settings` must outlive the call. No answer's HTTP status is examined.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "core/https_client.hpp"
#include "settings.hpp"
#include "signin/errors.hpp"
#include "signin/records.hpp"

namespace varnhold {

// POST <xbox_user_auth_base>/user/authenticate with Content-Type, Accept and
// x-xbl-contract-version: 1 (in that order) and the compact body
// {"Properties":{"AuthMethod":"RPS","RpsTicket":<token>,"SiteName":<site>},
//  "RelyingParty":<rp>,"TokenType":"JWT"}. expires_at is NotAfter in Unix
// seconds (fraction dropped, 0 for instants before 1970); the user hash is
// DisplayClaims.xui[0].uhs.
boost::asio::awaitable<std::expected<ExpiringValue<XboxLiveAuth>, XboxLiveAuthError>>
auth_with_xbox_live(HttpsClient& client, const Settings& settings, std::string access_token);

// POST <xsts_base>/xsts/authorize with Accept then Content-Type (no contract
// version) and the compact body
// {"Properties":{"SandboxId":"RETAIL","UserTokens":[<token>]},
//  "RelyingParty":<rp>,"TokenType":"JWT"}. Returns the XSTS `Token`.
boost::asio::awaitable<std::expected<std::string, MinecraftXstsAuthError>>
obtain_xsts_for_minecraft(HttpsClient& client, const Settings& settings, std::string user_token);

}  // namespace varnhold
