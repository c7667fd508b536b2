#pragma once
// `co_await op(..., with(ec))`: an awaited Asio operation that reports its
// failure in `ec` instead of throwing, for code that handles every error on
// the spot.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace varnhold {

inline auto with(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

}  // namespace varnhold
