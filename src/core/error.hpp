#pragma once
// Errors travel as values. `Error` carries the message text that is printed or
// nested into other messages, plus the system error code where there is one.

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace varnhold {

struct Error {
  std::string message;
  std::error_code code{};

  static Error from(const std::error_code& ec) { return Error{ec.message(), ec}; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::error_code code = {}) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

inline std::unexpected<Error> fail(const std::error_code& code) {
  return std::unexpected<Error>(Error::from(code));
}

}  // namespace varnhold
