/*
 * Builds and sends the two POST requests that trade an access token for a user token with its user
 * hash, and that user token for an XSTS token. Both coroutines take the same path: compose the
 * JSON body, send it through the client, decode the reply as an `XboxLiveAuthResponse`, and return
 * the first step that fails as an error value. They share no state, so the caller carries the
 * token from the first call into the second.
 */
#include "signin/xbox_live.hpp"

#include <utility>

#include "core/json.hpp"
#include "core/time.hpp"
#include "signin/answers.hpp"

namespace varnhold {
namespace asio = boost::asio;

namespace {

// The user hash of an Xbox Live answer: the `uhs` claim of the first `xui` element.
const std::string* user_hash_of(const XboxLiveAuthResponse& answer) {
  // The returned pointer refers into `answer` and is valid only while that lives. Null covers a
  // missing `xui`, an empty list and a first element without `uhs`.
  auto xui = answer.display_claims.find("xui");
  if (xui == answer.display_claims.end() || xui->second.empty()) return nullptr;
  auto uhs = xui->second.front().find("uhs");
  if (uhs == xui->second.front().end()) return nullptr;
  return &uhs->second;
}

}  // namespace

asio::awaitable<std::expected<ExpiringValue<XboxLiveAuth>, XboxLiveAuthError>> auth_with_xbox_live(
    HttpsClient& client, const Settings& settings, std::string access_token) {
  using Kind = XboxLiveAuthError::Kind;
  // nlohmann::json keeps object keys sorted, which is the order the service expects.
  const json::Json body = {
      {"Properties",
       {{"AuthMethod", "RPS"}, {"RpsTicket", access_token}, {"SiteName", settings.xbox_site_name}}},
      {"RelyingParty", settings.xbox_relying_party},
      {"TokenType", "JWT"},
  };
  HttpsRequest request;
  request.service = OutboundService::xbox;
  request.method = "POST";
  request.url = settings.xbox_user_auth_base + "/user/authenticate";
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"x-xbl-contract-version", "1"}};
  set_json_body(request, body);
  // Copied because the request is moved into the client on the next line, while read_answer still
  // needs the URL afterwards.
  const std::string url = request.url;
  auto response = co_await client.request(std::move(request));
  if (!response) co_return std::unexpected(XboxLiveAuthError{Kind::Http, response.error(), {}, {}});
  auto answer = read_answer<XboxLiveAuthResponse>(url, response->body);
  if (!answer) {
    co_return std::unexpected(
        XboxLiveAuthError{Kind::Http, answer.error(), {}, answer_facts(*response)});
  }

  // The expiry is checked before the user hash, so an answer lacking both is reported as
  // InvalidExpiryDate.
  auto not_after = parse_rfc3339(answer->not_after);
  if (!not_after) {
    co_return std::unexpected(XboxLiveAuthError{
        Kind::InvalidExpiryDate, {}, answer->not_after + ": " + not_after.error().message, {}});
  }
  const std::string* user_hash = user_hash_of(*answer);
  if (user_hash == nullptr)
    co_return std::unexpected(XboxLiveAuthError{Kind::MissingUserHash, {}, {}, {}});

  ExpiringValue<XboxLiveAuth> result;
  // The target is unsigned: casting -1 directly would wrap to a huge value, an expiry in the far
  // future, so negative instants become 0.
  result.expires_at = *not_after < 0 ? 0 : static_cast<std::uint64_t>(*not_after);
  result.data.token = std::move(answer->token);
  result.data.user_hash = *user_hash;
  co_return result;
}

asio::awaitable<std::expected<std::string, MinecraftXstsAuthError>> obtain_xsts_for_minecraft(
    HttpsClient& client, const Settings& settings, std::string user_token) {
  const json::Json body = {
      {"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", json::Json::array({user_token})}}},
      {"RelyingParty", settings.xsts_relying_party},
      {"TokenType", "JWT"},
  };
  HttpsRequest request;
  request.service = OutboundService::xsts;
  request.method = "POST";
  request.url = settings.xsts_base + "/xsts/authorize";
  request.headers = {{"Accept", "application/json"}};
  set_json_body(request, body);
  const std::string url = request.url;
  auto response = co_await client.request(std::move(request));
  if (!response) co_return std::unexpected(MinecraftXstsAuthError{response.error(), {}});
  auto answer = read_answer<XboxLiveAuthResponse>(url, response->body);
  if (!answer) {
    co_return std::unexpected(MinecraftXstsAuthError{answer.error(), answer_facts(*response)});
  }
  // The answer's expiry and claims are dropped here. The explicit move is needed because a member
  // of `answer` is not moved implicitly on return.
  co_return std::move(answer->token);
}

}  // namespace varnhold
