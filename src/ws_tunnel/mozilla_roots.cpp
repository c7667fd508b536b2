#include "ws_tunnel/session_join.hpp"

namespace varnhold {

namespace {

// Generated at configure time from Debian's copy of Mozilla's root list
// (cmake/embed_roots.cmake). Without it the list is empty and every
// session-server certificate is refused.
#if __has_include("varnhold_mozilla_roots.inc")
constexpr std::string_view mozilla_roots_pem =
#include "varnhold_mozilla_roots.inc"
    ;
#else
constexpr std::string_view mozilla_roots_pem;
#endif

}  // namespace

std::string_view builtin_root_certificates() {
  return mozilla_roots_pem;
}

}  // namespace varnhold
