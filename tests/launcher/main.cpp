// varnhold-test-launcher: the real server, started the way the product binary
// starts (same working directory, files and console lines), but with the
// outside services moved to local fakes. For tests only; the product binary
// takes no settings.
//
//   varnhold-test-launcher [--session-server-host NAME] [--session-roots CA.pem]
//                          [--services-base https://HOST:PORT] [--https-ca CA.pem]

#include <fmt/core.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/run.hpp"

namespace {

int usage(std::string_view problem) {
  fmt::print(stderr,
             "varnhold-test-launcher: {}\n"
             "usage: varnhold-test-launcher [--session-server-host NAME] [--session-roots FILE]\n"
             "       [--services-base URL] [--https-ca FILE]\n",
             problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  varnhold::RunOptions options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", name));
    const std::string value = argv[i + 1];
    if (name == "--session-server-host") {
      options.settings.session_server_host = value;
    } else if (name == "--session-roots") {
      std::ifstream file(value);
      if (!file) return usage("cannot read " + value);
      options.settings.session_server_roots_pem.assign(std::istreambuf_iterator<char>(file), {});
    } else if (name == "--services-base") {
      options.settings.microsoft_oauth_base = value;
      options.settings.xbox_user_auth_base = value;
      options.settings.xsts_base = value;
      options.settings.minecraft_services_base = value;
    } else if (name == "--https-ca") {
      options.client.ca_file = value;
    } else {
      return usage(fmt::format("unknown option {}", name));
    }
  }
  return varnhold::server_main(std::move(options));
}
