/*
 * Drops each name in proxy_variables from the environment; unset names are no error.
 */
#include "support/proxy_env.hpp"

#include <cstdlib>

namespace varnhold::test {

void clear_proxy_environment() {
  for (const char* name : proxy_variables) ::unsetenv(name);
}

}  // namespace varnhold::test
