#pragma once
// Errors of the sign-in chain: one small type per step, and `AuthError`, the
// umbrella of the whole chain. Their texts nest: `message()` of an outer error
// is its own prefix followed by the inner error's text, down to the HTTP
// client's or the JSON reader's own wording. No text ever contains a token.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"

namespace varnhold {

// An error of the HTTP client as the chain sees it: one that the client itself
// reported (sending, receiving), or an answer body that is not the record the
// step expects (code `ChainErrc::decode`, text naming the request URL).
enum class ChainErrc {
  decode = 1,
};
const std::error_category& chain_category();
std::error_code make_error_code(ChainErrc e);

// What a service answered when a step failed on its answer (status 0: no
// answer arrived). Kept beside the error for readable reasons only; no error
// text shows it.
struct AnswerFacts {
  unsigned status = 0;
  std::optional<std::uint64_t> xerr;  // Xbox Live's `XErr` refusal code
  std::string oauth_error;            // an OAuth `error` code such as invalid_grant
};

// The device-code request (`get_ms_link_code`): the HTTP client's error.
struct DeviceCodeError {
  Error http;
  AnswerFacts answer;
  // The HTTP client's own text.
  std::string message() const { return http.message; }
};

// Device-code polling (`get_ms_auth_token`).
struct GetMicrosoftAuthTokenError {
  enum class Kind { Http, Timeout };
  Kind kind = Kind::Timeout;
  Error http;  // Http: the HTTP client's error

  static GetMicrosoftAuthTokenError timeout() { return {Kind::Timeout, {}}; }
  static GetMicrosoftAuthTokenError from_http(Error e) { return {Kind::Http, std::move(e)}; }
  // "Http error: {}" or "Authentication timed out".
  std::string message() const;
};

// Renewal with a refresh token (`refresh_ms_auth_token`).
struct RefreshMicrosoftAuthTokenError {
  enum class Kind { Http, Json };
  Kind kind = Kind::Http;
  Error cause;  // the HTTP client's or the JSON reader's error
  AnswerFacts answer;

  // "Http error: {}" or "Error parsing JSON: {}".
  std::string message() const;
};

// The Xbox Live user-token step (`auth_with_xbox_live`).
struct XboxLiveAuthError {
  enum class Kind {
    Http,
    InvalidExpiryDate,
    // The answer carries no user hash (no `xui` claim list, an empty one, or
    // no `uhs` in its first element).
    MissingUserHash,
  };
  Kind kind = Kind::Http;
  Error http;        // Http
  std::string text;  // InvalidExpiryDate: "<NotAfter>: <parser message>"
  AnswerFacts answer;

  // "Http error: {}", "Invalid expiry date: {}" or
  // "Missing user hash in Xbox Live answer".
  std::string message() const;
};

// The XSTS step (`obtain_xsts_for_minecraft`).
struct MinecraftXstsAuthError {
  Error http;
  AnswerFacts answer;
  // "Http error: {}"
  std::string message() const;
};

// The Minecraft services login (`auth_with_minecraft`).
struct MinecraftAuthError {
  Error http;
  AnswerFacts answer;
  // "Http error: {}"
  std::string message() const;
};

// The profile request (`get_profile`).
struct GetProfileError {
  Error http;
  AnswerFacts answer;
  // "Http error: {}"
  std::string message() const;
};

// The error of the chain, one variant per failed step.
class AuthError {
 public:
  enum class Kind {
    RefreshMicrosoftAuthToken,  // "Error refreshing Microsoft auth token: {}"
    GetXboxLiveAuth,            // "Error authenticating with Xbox Live: {}"
    GetXboxLiveAuthToken,       // "Error getting Xbox Live auth token: {}"
    GetMinecraftAuthToken,      // "Error getting Minecraft auth token: {}"
    GetMinecraftProfile,        // "Error getting Minecraft profile: {}"
    // A token just obtained already reads as expired by the local clock; the
    // text is the whole message ("... shouldn't have expired yet").
    ExpiredOnArrival,
  };

  AuthError(RefreshMicrosoftAuthTokenError e) : cause_(std::move(e)) {}
  AuthError(XboxLiveAuthError e) : cause_(std::move(e)) {}
  AuthError(MinecraftXstsAuthError e) : cause_(std::move(e)) {}
  AuthError(MinecraftAuthError e) : cause_(std::move(e)) {}
  AuthError(GetProfileError e) : cause_(std::move(e)) {}
  static AuthError expired_on_arrival(std::string text) {
    return AuthError(Expired{std::move(text)});
  }

  Kind kind() const;
  // The Display text, nesting the wrapped error's text.
  std::string message() const;
  // The same text as a general error, for callers outside the chain.
  Error to_error() const { return Error{message(), {}}; }

  // The wrapped error of the step (the cause), or nullptr for another kind.
  template <class T>
  const T* cause() const {
    return std::get_if<T>(&cause_);
  }

 private:
  struct Expired {
    std::string text;
  };
  explicit AuthError(Expired e) : cause_(std::move(e)) {}

  std::variant<RefreshMicrosoftAuthTokenError, XboxLiveAuthError, MinecraftXstsAuthError,
               MinecraftAuthError, GetProfileError, Expired>
      cause_;
};

}  // namespace varnhold

template <>
struct std::is_error_code_enum<varnhold::ChainErrc> : std::true_type {};
