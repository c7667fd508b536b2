// certificate_fanout: many POST /api/certificates at once, and what they cost
// the server in outbound connections and memory.
//
//   scripts/build bench certificate_fanout
//   unshare -n sh -c 'ip link set lo up && build/bench/bench/certificate_fanout'
//
// Options: --requests N (2000), --users N (50; the requests are spread over
//          them, every user may use the one account), --answer-bytes N
//          (1000000: the size of each certificates answer), --delay-ms N (200:
//          how long the fake Minecraft services wait before each answer).
//
// The server is the tests' launcher (the product's start-up with the outside
// services moved to a fake HTTPS server in this process), a process of its
// own, so that its VmHWM and descriptors are its alone. All requests go out
// at once over h2c, 100 streams per connection. While they run, the server's
// open descriptors are counted every 2 ms; each outbound request is a TLS
// connection of its own (POSTs never reuse one), so the most descriptors open
// less the idle count bounds the outbound connections open at once.
// Everything stays on loopback; run it in a network namespace as above.

#include <dirent.h>
#include <fmt/core.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_https_server.hpp"
#include "support/harness.hpp"
#include "support/process.hpp"
#include "support/state_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace varnhold;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Options {
  std::size_t requests = 2000;
  std::size_t users = 50;
  std::size_t answer_bytes = 1'000'000;
  std::size_t delay_ms = 200;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (name == "--requests" && n >= 1 && n <= 20000) {
      options.requests = n;
    } else if (name == "--users" && n >= 1 && n <= 500) {
      options.users = n;
    } else if (name == "--answer-bytes" && n <= 1'048'576) {
      options.answer_bytes = n;
    } else if (name == "--delay-ms" && n <= 10'000) {
      options.delay_ms = n;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return options;
}

std::size_t open_descriptors(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

int run(const Options& options) {
  test::TestCa ca;
  test::FakeHttpsServer services(ca);
  // A certificates answer of the configured size: valid JSON the server
  // passes on as it is.
  const std::string padding(options.answer_bytes > 200 ? options.answer_bytes - 200 : 0, 'p');
  const std::string answer =
      R"({"keyPair":{"privateKey":"k","publicKey":"p"},"publicKeySignature":"s",)"
      R"("publicKeySignatureV2":"s2","expiresAt":"2100-01-01T00:00:00Z",)"
      R"("refreshedAfter":"2099-01-01T00:00:00Z","padding":")" +
      padding + R"("})";
  services.on("POST", "/player/certificates", [&](const test::RecordedRequest&) {
    test::ScriptedResponse response = test::json_response(200, answer);
    response.delay = std::chrono::milliseconds(options.delay_ms);
    return response;
  });

  test::TempDir dir;
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  std::vector<test::UserEntry> users;
  // The file needs an administrator; it sends nothing here.
  std::vector<test::UserEntry> entries{
      {"admin", "FanoutAdminKey" + std::string(26, 'a'), {}, true}};
  for (std::size_t i = 0; i < options.users; ++i) {
    users.push_back({fmt::format("user{}", i),
                     fmt::format("FanoutKey{:04}{}", i, std::string(28, 'k')),
                     {uuid},
                     false});
  }
  CachedAccount account = test::account_record(uuid, "Steve");
  account.mca.expires_at = 4102444800;  // 2100: no renewal, only the certificates call
  account.mca.data.access_token = "FanoutMinecraftToken";
  std::ofstream(dir / "config.toml") << "host = \"127.0.0.1\"\nport = 0\n";
  entries.insert(entries.end(), users.begin(), users.end());
  std::ofstream(dir / "users.toml") << test::users_toml(entries);
  std::ofstream(dir / "accounts_cache.json") << test::accounts_cache_json({account});
  std::ofstream(dir / "ca.pem") << ca.certificate_pem();

  test::Process server(
      VARNHOLD_LAUNCHER_BINARY,
      {"--services-base", services.base_url(), "--https-ca", (dir / "ca.pem").string()},
      dir.path());
  auto listening = server.wait_for_stdout_line("Listening on", 20s);
  if (!listening) {
    fmt::print(stderr, "certificate_fanout: the server did not start\n{}", server.err());
    return 1;
  }
  const auto colon = listening->rfind(':');
  const auto port = static_cast<std::uint16_t>(std::stoul(listening->substr(colon + 1)));

  // One request first, so that the figures below are the crowd's alone.
  {
    test::H1Client warm(port);
    test::ClientRequest request("POST", "/api/certificates?uuid=" + uuid, {},
                                {{"Authorization", "Bearer " + users[0].api_key}});
    auto answer_to_warm = warm.request(request);
    if (!answer_to_warm || answer_to_warm->status != 200) {
      fmt::print(stderr, "certificate_fanout: the first request failed\n");
      return 1;
    }
  }
  const std::size_t idle_fds = open_descriptors(server.pid());
  const std::size_t rss_before = status_kib(server.pid(), "VmRSS");
  const std::size_t hwm_before = status_kib(server.pid(), "VmHWM");
  const std::size_t outbound_before = services.connections();

  std::atomic<bool> done{false};
  std::size_t most_fds = idle_fds;
  std::thread sampler([&] {
    // Bounded: the crowd's own time limit ends it at the latest.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < until) {
      most_fds = std::max(most_fds, open_descriptors(server.pid()));
      std::this_thread::sleep_for(2ms);
    }
  });

  std::mutex mutex;
  std::map<unsigned, std::size_t> statuses;
  std::size_t failed = 0;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  constexpr std::size_t per_connection = 100;
  for (std::size_t first = 0; first < options.requests; first += per_connection) {
    clients.emplace_back([&, first] {
      std::vector<test::ClientRequest> batch;
      for (std::size_t i = first; i < std::min(first + per_connection, options.requests); ++i) {
        batch.emplace_back("POST", "/api/certificates?uuid=" + uuid, std::string(),
                           std::vector<std::pair<std::string, std::string>>{
                               {"Authorization", "Bearer " + users[i % users.size()].api_key}});
      }
      test::H2Client client(port, 60s);
      auto answers = client.send(batch);
      std::lock_guard lock(mutex);
      for (const auto& answer_got : answers) {
        if (answer_got) {
          ++statuses[answer_got->status];
        } else {
          ++failed;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  done = true;
  sampler.join();

  fmt::print(
      "certificate_fanout: {} POST /api/certificates at once from {} users ({} h2c connections), "
      "answers of {} bytes after {} ms\n",
      options.requests, options.users, clients.size(), options.answer_bytes, options.delay_ms);
  for (const auto& [status, count] : statuses) fmt::print("  HTTP {}: {}\n", status, count);
  if (failed != 0) fmt::print("  no answer: {}\n", failed);
  fmt::print("  took {:.2f} s\n", seconds);
  fmt::print("  outbound requests made: {}\n", services.connections() - outbound_before);
  fmt::print("  server descriptors: {} idle, {} at most (+{})\n", idle_fds, most_fds,
             most_fds - idle_fds);
  fmt::print(
      "  server VmRSS before {:.1f} MiB, VmHWM before {:.1f} MiB, VmHWM after {:.1f} MiB "
      "(+{:.1f} MiB)\n",
      rss_before / 1024.0, hwm_before / 1024.0, status_kib(server.pid(), "VmHWM") / 1024.0,
      (static_cast<double>(status_kib(server.pid(), "VmHWM")) - static_cast<double>(rss_before)) /
          1024.0);
  server.kill();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(
        "usage: certificate_fanout [--requests N] [--users N] [--answer-bytes N] "
        "[--delay-ms N]\n",
        stderr);
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "certificate_fanout: {}\n", e.what());
    return 1;
  }
}
