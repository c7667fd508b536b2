#include "core/tls_client.hpp"

namespace varnhold {

namespace {

// Generated at configure time from Debian's copy of Mozilla's root list
// (cmake/embed_roots.cmake). A build without it would trust nothing and fail
// every tunnelled join at run time, so it is no build at all.
#if !__has_include("varnhold_mozilla_roots.inc")
#error "varnhold_mozilla_roots.inc is missing (cmake/embed_roots.cmake generates it)"
#endif
constexpr std::string_view mozilla_roots_pem =
#include "varnhold_mozilla_roots.inc"
    ;

}  // namespace

std::string_view builtin_root_certificates() {
  return mozilla_roots_pem;
}

}  // namespace varnhold
