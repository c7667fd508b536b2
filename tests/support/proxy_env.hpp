#pragma once
// The proxy variables libcurl, the relay and Node's clients read. Tests talk to
// loopback only, so whatever proxy the developer's shell names must not route
// their traffic; a test that wants a proxy sets one on purpose.

#include <array>

namespace varnhold::test {

inline constexpr std::array<const char*, 10> proxy_variables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
    "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "socks_proxy", "SOCKS_PROXY"};

// Unsets every proxy variable in this process.
void clear_proxy_environment();

}  // namespace varnhold::test
