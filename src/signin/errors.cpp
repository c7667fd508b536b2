/*
 * Turns the sign-in chain's failures into text and gives its own error code a standard category.
 * Each step's message() puts a prefix before the text of the error it holds, and
 * AuthError::message() puts the step's prefix before that, so a failed profile request reads
 * "Error getting Minecraft profile: Http error: ...". The answer facts stored beside the errors
 * are not used in any of these texts.
 */
#include "signin/errors.hpp"

namespace varnhold {

namespace {

class ChainCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "signin"; }
  std::string message(int value) const override {
    switch (static_cast<ChainErrc>(value)) {
      case ChainErrc::decode:
        return "error decoding response body";
    }
    // Reached for a value outside the enum, such as 0; a std::error_code can carry any int.
    return "unknown sign-in error";
  }
};

std::string http_text(const Error& e) {
  return "Http error: " + e.message;
}

}  // namespace

const std::error_category& chain_category() {
  // Error codes compare categories by address, so all of them must refer to this one object.
  static const ChainCategory category;
  return category;
}

std::error_code make_error_code(ChainErrc e) {
  return {static_cast<int>(e), chain_category()};
}

std::string GetMicrosoftAuthTokenError::message() const {
  if (kind == Kind::Timeout) return "Authentication timed out";
  return http_text(http);
}

std::string RefreshMicrosoftAuthTokenError::message() const {
  // Both kinds keep their error in `cause`; the kind selects only the prefix.
  if (kind == Kind::Json) return "Error parsing JSON: " + cause.message;
  return http_text(cause);
}

std::string XboxLiveAuthError::message() const {
  switch (kind) {
    case Kind::Http:
      return http_text(http);
    case Kind::InvalidExpiryDate:
      return "Invalid expiry date: " + text;
    case Kind::MissingUserHash:
      return "Missing user hash in Xbox Live answer";
  }
  // Each enumerator returns above; this covers a value outside the enum.
  return http_text(http);
}

std::string MinecraftXstsAuthError::message() const {
  return http_text(http);
}

std::string MinecraftAuthError::message() const {
  return http_text(http);
}

std::string GetProfileError::message() const {
  return http_text(http);
}

AuthError::Kind AuthError::kind() const {
  // The numbers are positions in the declaration of `cause_`, so reordering or inserting a variant
  // alternative means changing these cases too. The compiler will not notice a mismatch.
  switch (cause_.index()) {
    case 0:
      return Kind::RefreshMicrosoftAuthToken;
    case 1:
      return Kind::GetXboxLiveAuth;
    case 2:
      return Kind::GetXboxLiveAuthToken;
    case 3:
      return Kind::GetMinecraftAuthToken;
    case 4:
      return Kind::GetMinecraftProfile;
    default:
      return Kind::ExpiredOnArrival;
  }
}

std::string AuthError::message() const {
  // std::visit needs an overload for each alternative, so adding one to the variant without a text
  // here fails to compile.
  struct Visitor {
    std::string operator()(const RefreshMicrosoftAuthTokenError& e) const {
      return "Error refreshing Microsoft auth token: " + e.message();
    }
    std::string operator()(const XboxLiveAuthError& e) const {
      return "Error authenticating with Xbox Live: " + e.message();
    }
    std::string operator()(const MinecraftXstsAuthError& e) const {
      return "Error getting Xbox Live auth token: " + e.message();
    }
    std::string operator()(const MinecraftAuthError& e) const {
      return "Error getting Minecraft auth token: " + e.message();
    }
    std::string operator()(const GetProfileError& e) const {
      return "Error getting Minecraft profile: " + e.message();
    }
    std::string operator()(const Expired& e) const { return e.text; }
  };
  return std::visit(Visitor{}, cause_);
}

}  // namespace varnhold
