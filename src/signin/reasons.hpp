#pragma once
// Readable reasons for a failed sign-in or renewal: what an administrator sees
// in the sign-in list and the operator log, in words a player understands.
// They are kept apart from the errors' own texts, which stay as they are.
//
// A reason names the service by its host (url_host, core/endpoint.hpp),
// repeats the HTTP client's own text for a service that could not be reached,
// and otherwise says only what the answer's status and refusal code mean. It
// never repeats an answer body, so no token can slip into it.

#include <cstdint>
#include <string>
#include <string_view>

#include "settings.hpp"
#include "signin/errors.hpp"

namespace varnhold {

// The device-code request failed: nothing was shown to the person.
std::string device_code_reason(const DeviceCodeError& error, const Settings& settings);

// Polling ended without a token; `expires_in` is the code's lifetime in seconds.
std::string polling_reason(const GetMicrosoftAuthTokenError& error, std::uint64_t expires_in,
                           const Settings& settings);

// A step of the chain after the Microsoft sign-in, or the renewal, failed.
std::string auth_reason(const AuthError& error, const Settings& settings);

}  // namespace varnhold
