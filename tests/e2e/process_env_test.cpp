// What a program started by the tests finds in its environment: never the
// proxies of the developer's shell, only those a test names on purpose.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/process.hpp"
#include "support/proxy_env.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

using namespace std::chrono_literals;

TEST(ProcessEnvironment, ProxiesOfTheShellAreClearedAndChosenOnesKept) {
  for (const char* name : proxy_variables) ::setenv(name, "http://proxy.invalid:3128", 1);
  ::setenv("VARNHOLD_KEPT", "yes", 1);
  TempDir dir;
  Process env("/usr/bin/env", {}, dir.path(), {{"https_proxy", "http://127.0.0.1:9"}});
  const auto status = env.wait_exit(10s);
  clear_proxy_environment();
  ::unsetenv("VARNHOLD_KEPT");
  ASSERT_EQ(status, 0) << env.err();

  const std::string out = "\n" + env.out();
  EXPECT_NE(out.find("\nVARNHOLD_KEPT=yes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nhttps_proxy=http://127.0.0.1:9\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("proxy.invalid"), std::string::npos) << out;
}

}  // namespace
}  // namespace varnhold::test
