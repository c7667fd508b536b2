/*
 * Puts a failed sign-in step into one sentence for people. The usual order is client_failure
 * first, for trouble in the HTTP exchange itself, then codes with a known meaning, and last a
 * general sentence with the status appended. StepReasons holds one overload per error type, and
 * auth_reason picks the overload by the cause the error carries. Device-code and polling errors
 * have functions of their own.
 */
#include "signin/reasons.hpp"

#include <fmt/format.h>

#include "core/endpoint.hpp"
#include "core/https_client.hpp"

namespace varnhold {

namespace {

// The Xbox Live refusal codes players meet, as documented by Xbox Live.
std::string xerr_reason(std::uint64_t xerr) {
  switch (xerr) {
    case 2148916227:
      return "this account is banned from Xbox Live";
    case 2148916233:
      return "this Microsoft account has no Xbox profile yet; sign in once at "
             "https://www.xbox.com/live to create one, then try again";
    case 2148916235:
      return "Xbox Live is not available in this account's country";
    case 2148916236:
    case 2148916237:
      return "this account needs adult verification on https://www.xbox.com before it can "
             "sign in";
    case 2148916238:
      return "this is a child account: an adult must add it to a Microsoft family "
             "(https://account.microsoft.com/family) before it can sign in";
    // An unlisted code is kept in the text, so it can still be looked up.
    default:
      return fmt::format("Xbox Live refused this account (XErr {})", xerr);
  }
}

const char* rate_limited =
    "the Minecraft services are rate-limiting this server; try again in "
    "a few minutes";

// " (HTTP 401)" or " (HTTP 400, invalid_grant)"; empty without an answer.
std::string answer_detail(const AnswerFacts& answer) {
  // Status 0 stands for no answer at all, so nothing is appended rather than "HTTP 0".
  if (answer.status == 0) return "";
  if (answer.oauth_error.empty()) return fmt::format(" (HTTP {})", answer.status);
  return fmt::format(" (HTTP {}, {})", answer.status, answer.oauth_error);
}

// A failure of the HTTP client itself, or none when an answer arrived (the
// answer was not the record the step expects).
std::optional<std::string> client_failure(const Error& error, std::string_view host) {
  // An error of another category, such as a body that did not decode, is not the client's own
  // failure; the caller then explains it from the answer's status and codes.
  if (error.code.category() != https_category()) return std::nullopt;
  switch (static_cast<HttpsErrc>(error.code.value())) {
    case HttpsErrc::body_too_large:
      return fmt::format("{} sent an answer too large to read", host);
    // The one case that leaves out the host, because the cause lies on this side.
    case HttpsErrc::shut_down:
      return std::string("the server stopped before the sign-in finished");
    case HttpsErrc::body_unreadable:
      return fmt::format("{} broke off its answer: {}", host, error.message);
    default:
      return fmt::format("could not reach {}: {}", host, error.message);
  }
}

// Keeps only a reference to the settings, so it must not outlive them; auth_reason builds one for
// the length of a call.
struct StepReasons {
  const Settings& settings;

  std::string operator()(const RefreshMicrosoftAuthTokenError& e) const {
    const std::string host = url_host(settings.microsoft_oauth_base);
    if (auto failed = client_failure(e.cause, host)) return *failed;
    std::string text =
        fmt::format("{} did not renew the Microsoft sign-in{}", host, answer_detail(e.answer));
    // With status 400 and invalid_grant the text ends "(HTTP 400, invalid_grant); the account must
    // be added again". Other refusals get no such advice.
    if (e.answer.oauth_error == "invalid_grant") text += "; the account must be added again";
    return text;
  }
  std::string operator()(const XboxLiveAuthError& e) const {
    const std::string host = url_host(settings.xbox_user_auth_base);
    // Decided before http and answer are looked at: the kinds other than Http share this one
    // sentence.
    if (e.kind != XboxLiveAuthError::Kind::Http) {
      return fmt::format("{} gave an answer this server cannot read", host);
    }
    if (auto failed = client_failure(e.http, host)) return *failed;
    // The refusal code wins over the status, as it says more about the account than a bare HTTP
    // number.
    if (e.answer.xerr) return xerr_reason(*e.answer.xerr);
    return fmt::format("Xbox Live did not accept the Microsoft sign-in{}", answer_detail(e.answer));
  }
  std::string operator()(const MinecraftXstsAuthError& e) const {
    if (auto failed = client_failure(e.http, url_host(settings.xsts_base))) return *failed;
    if (e.answer.xerr) return xerr_reason(*e.answer.xerr);
    return fmt::format("Xbox Live did not authorize this account for Minecraft{}",
                       answer_detail(e.answer));
  }
  std::string operator()(const MinecraftAuthError& e) const {
    if (auto failed = client_failure(e.http, url_host(settings.minecraft_services_base))) {
      return *failed;
    }
    // Tested after client_failure, so it applies only when an answer arrived; get_profile errors
    // share the same text.
    if (e.answer.status == 429) return rate_limited;
    return fmt::format("the Minecraft services refused the login{}", answer_detail(e.answer));
  }
  std::string operator()(const GetProfileError& e) const {
    if (auto failed = client_failure(e.http, url_host(settings.minecraft_services_base))) {
      return *failed;
    }
    // 404 has this meaning only in the profile step; the login step above would report it as a
    // plain status.
    if (e.answer.status == 404)
      return "this Microsoft account does not own Minecraft: Java Edition";
    if (e.answer.status == 429) return rate_limited;
    return fmt::format("the Minecraft services did not give the player profile{}",
                       answer_detail(e.answer));
  }
};

}  // namespace

std::string device_code_reason(const DeviceCodeError& error, const Settings& settings) {
  const std::string host = url_host(settings.microsoft_oauth_base);
  if (auto failed = client_failure(error.http, host)) return *failed;
  return fmt::format("{} did not give a sign-in code{}", host, answer_detail(error.answer));
}

std::string polling_reason(const GetMicrosoftAuthTokenError& error, std::uint64_t expires_in,
                           const Settings& settings) {
  if (error.kind == GetMicrosoftAuthTokenError::Kind::Timeout) {
    // Whole minutes are told as minutes, the rest as seconds: 900 gives "15 minutes", 60 gives "1
    // minute", 90 gives "90 seconds". Zero needs its own test because 0 % 60 is also 0; it gives
    // "0 seconds".
    if (expires_in % 60 != 0 || expires_in == 0) {
      return fmt::format("nobody confirmed the code within {} second{}", expires_in,
                         expires_in == 1 ? "" : "s");
    }
    const std::uint64_t minutes = expires_in / 60;
    return fmt::format("nobody confirmed the code within {} minute{}", minutes,
                       minutes == 1 ? "" : "s");
  }
  const std::string host = url_host(settings.microsoft_oauth_base);
  // An error outside the HTTP client's category still yields a sentence through value_or, worded
  // like a service that could not be reached.
  return client_failure(error.http, host)
      .value_or(fmt::format("could not reach {}: {}", host, error.http.message));
}

std::string auth_reason(const AuthError& error, const Settings& settings) {
  const StepReasons reasons{settings};
  if (auto e = error.cause<RefreshMicrosoftAuthTokenError>()) return reasons(*e);
  if (auto e = error.cause<XboxLiveAuthError>()) return reasons(*e);
  if (auto e = error.cause<MinecraftXstsAuthError>()) return reasons(*e);
  if (auto e = error.cause<MinecraftAuthError>()) return reasons(*e);
  if (auto e = error.cause<GetProfileError>()) return reasons(*e);
  // Reached when none of the five causes is present, as with the expiry checks in
  // get_minecraft_token.
  return "a token just received already counts as expired; check this server's clock";
}

}  // namespace varnhold
