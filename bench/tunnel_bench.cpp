// tunnel_bench: the tunnelled session join under load.
//
//   scripts/build bench tunnel_bench
//   unshare -n sh -c 'ip link set lo up && build/bench/bench/tunnel_bench'
//
// Options: --rounds N (5), --joins N (64; 1 to 64, the server's tunnel limit),
//          --hold-ms N (500), --relay PATH (default: the varnhold-relay built
//          beside the server, build/bench/varnhold-relay), --launcher PATH
//          (default: the varnhold-test-launcher built beside it),
//          --activity on|off (off: the activity record, as activity = true
//          wires it, kept in the bench's temporary directory).
//
// One process holds the server (the whole route table on a runtime sized like
// the real one), the tests' fake TLS session server on 127.0.0.1 whose
// certificate comes from a CA made at start, and the measuring clients. 64
// users each own one stored account with a far-future Minecraft token, so no
// join signs in. Every round starts N joins at once, one tunnel per user:
//   relay process     one varnhold-relay per join, timed from its spawn to its
//                     result line (the primary figures), beside N relays that
//                     only start and exit;
//   in-process relay  the same relaying by WebSocket clients in this process,
//                     with and without TCP_NODELAY, to tell the server's cost
//                     from process start-up and the relay's socket settings;
//   direct TLS        the same request bytes to the same session server, no tunnel;
//   built-in roots    relay processes against a second listener whose joins
//                     trust the built-in root list, as production does.
// An ordinary GET /api/session runs every 5 ms meanwhile, to show how long
// other requests wait. Before the timed rounds, 64 tunnels are held open at
// once (the session server answers only when all 64 requests are in, then
// --hold-ms later) while VmRSS of this process is sampled. That figure also
// holds the fake session server's side of each connection; the held direct
// TLS round shows about how much that is. So the figure per tunnel is taken
// once more from a server of its own process (varnhold-test-launcher: the
// product's start-up with the session server's host and trust anchors moved
// to the fake), whose VmRSS holds the server's side of each tunnel alone.
// Everything stays on loopback; run it in a network namespace as above.

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity_record.hpp"
#include "app/activity_handler.hpp"
#include "app/app_state.hpp"
#include "app/routes.hpp"
#include "core/oplog.hpp"
#include "core/tls_client.hpp"
#include "core/tls_peer_name.hpp"
#include "core/with_error_code.hpp"
#include "fakes/fake_session_server.hpp"
#include "http/server.hpp"
#include "signin/records.hpp"
#include "support/child_set.hpp"
#include "support/harness.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/state_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "ws_tunnel/protocol.hpp"
#include "ws_tunnel/session_join.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace varnhold;
using test::ChildOutcome;
using test::ChildSet;

constexpr std::string_view session_host = test::session_server_test_host;
constexpr std::size_t max_users = tunnel_slot_count;

// varnhold-relay prints a sentence that ends with Varnhold's line.
bool relay_said_ok(std::string_view line) {
  return line.ends_with("(" + std::string(result_ok) + ")");
}
// Bounds of every loop and wait below.
constexpr auto round_limit = 60s;
constexpr std::size_t max_relayed_messages = 10'000;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// VmRSS of this process (or of `pid`) in KiB (0 when it cannot be read).
long rss_kib(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : fmt::format("/proc/{}/status", pid));
  std::string line;
  for (int i = 0; i < 200 && std::getline(status, line); ++i) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream in(line.substr(6));
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}

// Memory freed by earlier rounds stays in malloc's arenas and would hide what
// the next round allocates; hand it back first.
long settled_rss_kib() {
  ::malloc_trim(0);
  return rss_kib();
}

// The bench's own clients use as many threads as the server's runtime.
std::size_t client_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// The first three fields of /proc/loadavg: other work on the machine skews every figure.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// ---- figures ----

struct Series {
  std::string name;
  std::vector<double> ms;  // successful joins only
  std::size_t total = 0;
  std::map<std::string, std::size_t> failures;  // outcome -> count

  void add(bool ok, double elapsed_ms, const std::string& outcome) {
    ++total;
    if (ok) {
      ms.push_back(elapsed_ms);
    } else {
      ++failures[outcome.empty() ? "(no output)" : outcome];
    }
  }
  // Nearest-rank percentile of the successful joins.
  double percentile(double p) const {
    if (ms.empty()) return NAN;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  }
  double median() const { return percentile(0.5); }
  double max() const { return ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end()); }
};

std::string failures_text(const Series& s) {
  std::string out;
  for (const auto& [outcome, count] : s.failures) {
    out += fmt::format("{}{} x {}", out.empty() ? "" : "; ", count, outcome);
  }
  return out;
}

void print_row(const Series& s) {
  fmt::print("  {:<36} {:>5}/{:<5} {:>9.1f} {:>9.1f} {:>9.1f}\n", s.name, s.ms.size(), s.total,
             s.median(), s.percentile(0.99), s.max());
  if (!s.failures.empty()) fmt::print("  {:<36} failed: {}\n", "", failures_text(s));
}

void print_header() {
  fmt::print("  {:<36} {:>11} {:>9} {:>9} {:>9}\n", "mode", "ok/total", "median", "p99", "max");
}

// ---- the server's state: users and accounts ----

struct BenchUser {
  std::string name;
  std::string api_key;
  std::string account;  // canonical UUID
  std::string token() const { return "mc-token-" + name; }
};

std::vector<BenchUser> make_users(std::size_t count) {
  std::vector<BenchUser> users;
  for (std::size_t i = 0; i < count; ++i) {
    users.push_back({.name = fmt::format("bench{:02}", i),
                     .api_key = fmt::format("BenchKey{:02}", i) + std::string(32, 'k'),
                     .account = fmt::format("b3e0c0de00000000000000000000{:04x}", i)});
  }
  return users;
}

const std::string admin_key = "AdminKey" + std::string(32, 'a');

// An administrator (for the probe requests) and one user per stored account;
// plain keys, hashed when the file is loaded as a start-up does.
std::string users_toml(const std::vector<BenchUser>& users) {
  std::vector<test::UserEntry> entries{{"admin", admin_key, {}, true}};
  for (const BenchUser& user : users) entries.push_back({user.name, user.api_key, {user.account}});
  return test::users_toml(entries);
}

std::string accounts_json(const std::vector<BenchUser>& users) {
  // Valid for ten years: a join never has to sign in again.
  const auto far = static_cast<std::uint64_t>(unix_now() + 10LL * 365 * 86400);
  std::vector<CachedAccount> records;
  for (const BenchUser& user : users) {
    CachedAccount record = test::account_record(user.account, user.name);
    record.cache_key = "bench-" + user.name;
    record.msa = {far,
                  {.token_type = "bearer",
                   .expires_in = 3600,
                   .scope = "scope",
                   .access_token = "msa-" + user.name,
                   .refresh_token = "refresh-" + user.name,
                   .user_id = "user"}};
    record.xbl = {far, {.token = "xbl-" + user.name, .user_hash = "hash"}};
    record.mca = {far,
                  {.username = user.name,
                   .roles = {},
                   .access_token = user.token(),
                   .token_type = "Bearer",
                   .expires_in = 86400}};
    records.push_back(std::move(record));
  }
  return test::accounts_cache_json(records);
}

AppState load_state(const test::TempDir& dir, const std::vector<BenchUser>& users,
                    Settings settings) {
  test::write_file(dir / "users.toml", users_toml(users));
  test::write_file(dir / "accounts_cache.json", accounts_json(users));
  std::ostringstream ignored;
  auto loaded_users = test::run_async(UsersStore::load(dir / "users.toml", ignored));
  if (!loaded_users) throw std::runtime_error("users.toml: " + loaded_users.error().message);
  auto loaded_accounts = test::run_async(AccountsStore::load(dir / "accounts_cache.json"));
  if (!loaded_accounts) {
    throw std::runtime_error("accounts_cache.json: " + loaded_accounts.error().message);
  }
  auto client = HttpsClient::create();
  if (!client) throw std::runtime_error("HTTPS client: " + client.error().message);
  return AppState{.users = std::move(*loaded_users),
                  .accounts = std::move(*loaded_accounts),
                  .http_client = std::move(*client),
                  .settings = std::make_shared<const Settings>(std::move(settings))};
}

// The joins of `state` go to the fake session server and trust only the test CA.
Settings session_settings(const std::string& roots) {
  Settings settings;
  settings.session_server_host = std::string(session_host);
  settings.session_server_roots_pem = roots;
  return settings;
}

// The same stores with their own tunnel permits, whose joins load the built-in
// root list (plus the test CA): as many trust anchors as in production.
// The state with the activity record's sinks wired in, as activity = true does.
AppState with_record(AppState state, std::shared_ptr<ActivityRecord> record) {
  if (record) wire_events(state, std::move(record));
  return state;
}

AppState with_builtin_roots(const AppState& state) {
  AppState copy = state;
  Settings settings = *state.settings;
  settings.session_server_roots_pem =
      std::string(builtin_root_certificates()) + "\n" + state.settings->session_server_roots_pem;
  copy.settings = std::make_shared<const Settings>(std::move(settings));
  copy.tunnel_slots = std::make_shared<Semaphore>(tunnel_slot_count);
  copy.user_tunnels = std::make_shared<UserTunnels>();
  return copy;
}

// The route table served as the real program serves it.
std::unique_ptr<test::TestServer> serve_routes(const AppState& state) {
  http::ServerOptions options;
  options.decorate = security_headers_decorator(*state.settings);
  // 0: one runtime thread per processor, as the real program runs.
  return std::make_unique<test::TestServer>(build_routes(state), std::move(options), 0);
}

// Waits (bounded) until every tunnel permit is back, so rounds do not overlap.
bool wait_all_slots_free(const AppState& state, std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  while (state.tunnel_slots->available() != tunnel_slot_count) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- the bench's own clients ----

struct Sample {
  bool done = false;
  bool ok = false;
  double ms = 0;
  std::string outcome;
};

struct Target {
  tcp::endpoint server;
  tcp::endpoint session;
  std::string api_key;
  std::string path;  // /api/authenticate?...
  // varnhold-relay leaves Nagle on; without TCP_NODELAY the second of two
  // small messages waits for the server's delayed ACK.
  bool no_delay = true;
};

// One relay in this process: the WebSocket to the server, TCP to the session
// server, bytes copied both ways until the result line and the close.
struct InProcessRelay {
  explicit InProcessRelay(asio::io_context& io) : ws(io), upstream(io) {}
  websocket::stream<beast::tcp_stream> ws;
  tcp::socket upstream;
};

asio::awaitable<void> session_to_server(std::shared_ptr<InProcessRelay> relay) {
  std::array<char, 16384> chunk;
  error_code ec;
  for (std::size_t i = 0; i < max_relayed_messages; ++i) {
    auto space = asio::buffer(chunk);
    std::size_t n = co_await relay->upstream.async_read_some(space, with(ec));
    if (ec) co_return;
    relay->ws.binary(true);
    auto bytes = asio::buffer(chunk.data(), n);
    co_await relay->ws.async_write(bytes, with(ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> relayed_join(asio::io_context& io, Target target, Sample& sample) {
  const auto start = SteadyClock::now();
  auto relay = std::make_shared<InProcessRelay>(io);
  error_code ec;
  co_await beast::get_lowest_layer(relay->ws).async_connect(target.server, with(ec));
  if (ec) {
    sample = {true, false, ms_since(start), "connect: " + ec.message()};
    co_return;
  }
  relay->ws.set_option(
      websocket::stream_base::decorator([key = target.api_key](websocket::request_type& request) {
        request.set(beast::http::field::authorization, "Bearer " + key);
      }));
  relay->ws.read_message_max(max_tunnel_message);
  websocket::response_type response;
  co_await relay->ws.async_handshake(response, fmt::format("127.0.0.1:{}", target.server.port()),
                                     target.path, with(ec));
  if (ec) {
    sample = {true, false, ms_since(start), fmt::format("HTTP {}", response.result_int())};
    co_return;
  }
  error_code ignored;
  if (target.no_delay) {
    beast::get_lowest_layer(relay->ws).socket().set_option(tcp::no_delay(true), ignored);
  }
  co_await relay->upstream.async_connect(target.session, with(ec));
  if (!ec && target.no_delay) relay->upstream.set_option(tcp::no_delay(true), ignored);
  if (!ec) asio::co_spawn(io, session_to_server(relay), asio::detached);

  std::optional<std::string> result;
  for (std::size_t i = 0; i < max_relayed_messages; ++i) {
    beast::flat_buffer message;
    co_await relay->ws.async_read(message, with(ec));
    if (ec) break;
    if (relay->ws.got_text()) {
      result = beast::buffers_to_string(message.data());
      continue;  // the close follows
    }
    if (relay->upstream.is_open()) {
      auto bytes = message.data();
      co_await asio::async_write(relay->upstream, bytes, with(ignored));
    }
  }
  relay->upstream.close(ignored);
  sample = {true, result == result_ok, ms_since(start), result.value_or("no result line")};
}

// A fresh client configuration per join, its anchors parsed anew: the direct
// joins pay what an unshared configuration costs. The server does not make one
// per tunnel: its tunnels share one configuration per set of anchors
// (shared_tls_client_context in core/tls_client).
std::shared_ptr<ssl::context> client_context(const std::string& roots_pem) {
  auto context = make_tls_client_context(PemTrust{roots_pem});
  if (!context) throw std::runtime_error("trust anchors: " + context.error().message);
  return std::move(*context);
}

// The join request straight to the session server over TLS, no tunnel.
asio::awaitable<void> direct_join(asio::io_context& io, tcp::endpoint session,
                                  const std::string& roots_pem, std::string request,
                                  Sample& sample) {
  const auto start = SteadyClock::now();
  const std::shared_ptr<ssl::context> context = client_context(roots_pem);
  ssl::stream<tcp::socket> tls(io, *context);
  set_tls_peer_name(tls.native_handle(), std::string(session_host));
  error_code ec;
  std::string step = "connect";
  co_await tls.next_layer().async_connect(session, with(ec));
  if (!ec) tls.next_layer().set_option(tcp::no_delay(true), ec);
  if (!ec) {
    step = "handshake";
    co_await tls.async_handshake(ssl::stream_base::client, with(ec));
  }
  if (!ec) {
    step = "write";
    auto bytes = asio::buffer(request);
    co_await asio::async_write(tls, bytes, with(ec));
  }
  std::string reply;
  if (!ec) {
    step = "read";
    reply.resize(max_join_reply + 1);
    std::size_t received = 0;
    for (std::size_t i = 0; i < max_relayed_messages && received < reply.size(); ++i) {
      auto space = asio::buffer(reply.data() + received, reply.size() - received);
      received += co_await tls.async_read_some(space, with(ec));
      if (ec) break;
    }
    reply.resize(received);
    if (ec == asio::error::eof) ec = {};  // the close notification ends the reply
  }
  error_code ignored;
  tls.lowest_layer().close(ignored);
  if (ec) {
    sample = {true, false, ms_since(start), step + ": " + ec.message()};
    co_return;
  }
  const bool ok = mojang_join_succeeded(reply);
  sample = {true, ok, ms_since(start), ok ? "204" : reply.substr(0, reply.find('\r'))};
}

// Runs the coroutines made by `make(i)` for i < n at once, spread over
// `threads` contexts with one thread each (the server's runtime is built the
// same way), for at most `limit`; unfinished ones count as failures.
std::vector<Sample> run_concurrently(
    std::size_t n, std::size_t threads, std::chrono::milliseconds limit,
    const std::function<asio::awaitable<void>(asio::io_context&, std::size_t, Sample&)>& make) {
  std::vector<Sample> samples(n);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  for (std::size_t i = 0; i < n; ++i) {
    asio::io_context& io = *contexts[i % contexts.size()];
    asio::co_spawn(io, make(io, i, samples[i]), asio::detached);
  }
  {
    std::vector<std::jthread> runners;
    for (auto& io : contexts) runners.emplace_back([&io, limit] { io->run_for(limit); });
  }
  for (Sample& s : samples) {
    if (!s.done) s = {true, false, 0, "unfinished within the round's limit"};
  }
  return samples;
}

// Runs `work` while another thread sends GET /api/session every 5 ms on one
// kept-alive connection: how long an ordinary request waits meanwhile.
void with_probe(std::uint16_t port, const std::string& api_key, Series& into,
                const std::function<void()>& work) {
  std::atomic<bool> stop{false};
  std::jthread probe([&] {
    try {
      test::H1Client client(port, 10s);
      test::ClientRequest request("GET", "/api/session", {},
                                  {{"Authorization", "Bearer " + api_key}});
      for (int i = 0; i < 100'000 && !stop; ++i) {
        auto start = SteadyClock::now();
        auto response = client.request(request);
        into.add(response && response->status == 200, ms_since(start),
                 response ? fmt::format("HTTP {}", response->status) : response.error().message);
        if (!response) return;
        std::this_thread::sleep_for(5ms);
      }
    } catch (const std::exception& e) {
      into.add(false, 0, e.what());
    }
  });
  work();
  stop = true;
}

// Samples VmRSS of this process (or of `pid`), and a caller's probe, on its
// own thread until destroyed.
class RssSampler {
 public:
  explicit RssSampler(std::function<void()> probe = {}, pid_t pid = 0)
      : probe_(std::move(probe)),
        pid_(pid),
        thread_([this](std::stop_token stop) { loop(stop); }) {}
  long peak_kib() const { return peak_; }

 private:
  void loop(std::stop_token stop) {
    // At most two minutes of 2 ms samples.
    for (int i = 0; i < 60'000 && !stop.stop_requested(); ++i) {
      peak_ = std::max(peak_.load(), rss_kib(pid_));
      if (probe_) probe_();
      std::this_thread::sleep_for(2ms);
    }
  }
  std::function<void()> probe_;
  pid_t pid_;
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// ---- options ----

struct Options {
  std::size_t rounds = 5;
  std::size_t joins = max_users;
  std::chrono::milliseconds hold{500};
  fs::path relay = VARNHOLD_RELAY_BINARY;
  fs::path launcher = VARNHOLD_LAUNCHER_BINARY;
  bool activity = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    auto number = [&value](std::size_t low, std::size_t high) -> std::optional<std::size_t> {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < low || n > high) {
        return std::nullopt;
      }
      return n;
    };
    std::optional<std::size_t> n;
    if (name == "--rounds" && (n = number(1, 50))) {
      options.rounds = *n;
    } else if (name == "--joins" && (n = number(1, max_users))) {
      options.joins = *n;
    } else if (name == "--hold-ms" && (n = number(1, 10'000))) {
      options.hold = std::chrono::milliseconds(*n);
    } else if (name == "--relay") {
      options.relay = std::string(value);
    } else if (name == "--launcher") {
      options.launcher = std::string(value);
    } else if (name == "--activity" && (value == "on" || value == "off")) {
      options.activity = value == "on";
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// ---- the phases ----

// One join at a time with nothing else running: what a single join costs.
struct SingleJoins {
  static constexpr int count = 10;
  Series relay{.name = "tunnelled, varnhold-relay process"};
  Series launch{.name = "  relay start+exit only (no join)"};
  Series inprocess{.name = "tunnelled, in-process relay"};
  Series nagle{.name = "  the same without TCP_NODELAY"};
  Series direct{.name = "direct TLS, no tunnel"};
};

// n tunnels held open at once.
struct Hold {
  long before = 0;
  long peak = 0;
  std::size_t fewest_free = tunnel_slot_count;
  std::optional<ChildOutcome> extra;  // the 65th tunnel
};

// n tunnels held open through a server of its own process: its VmRSS.
struct ProcessHold {
  long before = 0;
  long peak = 0;
  long after = 0;  // once the tunnels have closed
};

// n direct TLS connections held the same way.
struct DirectHold {
  long before = 0;
  long peak = 0;
};

// The timed rounds, with the ordinary request probing each listener.
struct Rounds {
  Series relayed{.name = "tunnelled, varnhold-relay process"};
  Series launch{.name = "  relay start+exit only (no join)"};
  Series inprocess{.name = "tunnelled, in-process relay"};
  Series inprocess_nagle{.name = "  the same without TCP_NODELAY"};
  Series direct{.name = "direct TLS, no tunnel"};
  Series builtin{.name = "tunnelled (relay), built-in roots"};
  Series probe_idle{.name = "GET /api/session, idle"};
  Series probe_relay{.name = "  during the relay-process rounds"};
  Series probe_builtin{.name = "  during the built-in-roots rounds"};
  std::vector<long> rss_after_round;
  long rss_end_settled = 0;
};

// Time and memory of one TLS client configuration that parses the trust
// anchors in `pem` itself: what each tunnel would cost if the server did not
// share its parsed anchors.
struct ContextCost {
  double ms = 0;
  double kib = 0;
};

ContextCost context_cost(const std::string& pem) {
  constexpr std::size_t count = 32;
  std::vector<std::shared_ptr<ssl::context>> contexts;
  contexts.reserve(count);
  const long before = settled_rss_kib();
  const auto start = SteadyClock::now();
  for (std::size_t i = 0; i < count; ++i) contexts.push_back(client_context(pem));
  return {ms_since(start) / count, static_cast<double>(rss_kib() - before) / count};
}

class Bench {
 public:
  explicit Bench(const Options& options)
      : options_(options),
        n_(options.joins),
        state_(with_record(load_state(dir_, users_, session_settings(ca_.certificate_pem())),
                           options.activity ? std::make_shared<ActivityRecord>(ActivityOptions{
                                                  .path = dir_ / "activity.sqlite3"})
                                            : nullptr)),
        builtin_state_(with_builtin_roots(state_)),
        server_(serve_routes(state_)),
        builtin_server_(serve_routes(builtin_state_)) {
    // Thousands of joins: count them, keep none.
    session_.keep_requests(false);
  }

  void print_setup() const {
    fmt::print(
        "tunnel_bench: {} joins at once x {} rounds; server runtime {} threads on {} "
        "processors; load average {}\n",
        n_, options_.rounds, std::max(1u, std::thread::hardware_concurrency()),
        std::thread::hardware_concurrency(), load_average());
    fmt::print("  server 127.0.0.1:{} (built-in roots: :{}), session server {} at 127.0.0.1:{}\n",
               server_->port(), builtin_server_->port(), session_host, session_.port());
    fmt::print("  relay {}\n", options_.relay.string());
    std::fflush(stdout);
  }

  const std::string& roots() const { return state_.settings->session_server_roots_pem; }
  const std::string& builtin_roots() const {
    return builtin_state_.settings->session_server_roots_pem;
  }

  // One join each way: a broken set-up fails here, not in 64 copies.
  bool first_joins_work() {
    Series check{.name = "check"};
    relay_round(1, server_->port(), "check", check);
    direct_round(1, "check", check);
    if (check.ms.size() != check.total) {
      fmt::print(stderr, "tunnel_bench: the first joins failed: {}\n", failures_text(check));
      return false;
    }
    settle(state_);
    return true;
  }

  SingleJoins single_joins() {
    SingleJoins one;
    for (int i = 0; i < SingleJoins::count; ++i) {
      const std::string tag = fmt::format("one{}", i);
      relay_round(1, server_->port(), tag + "p", one.relay);
      settle(state_);
      launch_round(1, one.launch);
      inprocess_round(1, server_->port(), tag + "i", true, one.inprocess);
      settle(state_);
      inprocess_round(1, server_->port(), tag + "n", false, one.nagle);
      settle(state_);
      direct_round(1, tag + "d", one.direct);
    }
    return one;
  }

  // n tunnels open at once: the session server holds every answer until all
  // n requests are in, then --hold-ms longer, while VmRSS is sampled.
  Hold hold_tunnels(bool builtin, const std::string& tag, Series& series) {
    const AppState& target = builtin ? builtin_state_ : state_;
    const std::uint16_t port = builtin ? builtin_server_->port() : server_->port();
    Hold hold;
    std::atomic<std::size_t> fewest_free{tunnel_slot_count};
    hold.before = settled_rss_kib();
    session_.hold(n_, options_.hold);
    {
      RssSampler sampler([&] {
        std::size_t free_now = target.tunnel_slots->available();
        std::size_t seen = fewest_free.load();
        while (free_now < seen && !fewest_free.compare_exchange_weak(seen, free_now)) {
        }
      });
      ChildSet children(options_.relay);
      for (std::size_t i = 0; i < n_; ++i) {
        children.spawn(
            {relay_args(users_[i], port, fmt::format("{}-{}", tag, i)), users_[i].api_key});
      }
      // One more tunnel, by a user without one, while all 64 are open: refused.
      bool extra_sent = false;
      children.wait(round_limit, [&] {
        if (!extra_sent && n_ == max_users && target.tunnel_slots->available() == 0) {
          extra_sent = true;
          children.spawn({relay_args(users_[0], port, tag + "-extra"), admin_key});
        }
      });
      auto outcomes = children.outcomes();
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const ChildOutcome& c = outcomes[i];
        if (i >= n_) {
          hold.extra = c;
          continue;
        }
        series.add(c.exited && c.status == 0 && relay_said_ok(c.line()), c.line_ms.value_or(0),
                   c.exited ? c.line() : "did not exit");
      }
      hold.peak = sampler.peak_kib();
    }
    session_.answer_at_once();
    settle(target);
    hold.fewest_free = fewest_free.load();
    return hold;
  }

  // n tunnels held open as in hold_tunnels, through the server run as a
  // process of its own, whose VmRSS is sampled: the server's side alone. One
  // join goes first, so that what the first tunnel sets up once (the shared
  // TLS client configuration, the parsed anchors) is in the baseline.
  ProcessHold hold_in_server_process(Series& series) {
    ProcessHold hold;
    test::TempDir dir;
    dir.write("users.toml", users_toml(users_));
    dir.write("accounts_cache.json", accounts_json(users_));
    dir.write("config.toml", "host = \"127.0.0.1\"\nport = 0\n");
    dir.write("roots.pem", roots());
    test::Process server(options_.launcher,
                         {"--session-server-host", std::string(session_host), "--session-roots",
                          (dir / "roots.pem").string()},
                         dir.path());
    const std::optional<std::string> listening = server.wait_for_stdout_line("Listening on", 10s);
    std::uint16_t port = 0;
    if (listening) {
      const std::string_view text = *listening;
      const std::string_view digits = text.substr(text.rfind(':') + 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), port);
    }
    if (port == 0) {
      series.add(false, 0, "the server process did not start: " + server.err());
      return hold;
    }
    Series warm{.name = "warm-up"};
    relay_round(1, port, "proc-warm", warm);
    for (const auto& [outcome, count] : warm.failures) series.add(false, 0, outcome);
    std::this_thread::sleep_for(200ms);
    hold.before = rss_kib(server.pid());
    session_.hold(n_, options_.hold);
    {
      RssSampler sampler({}, server.pid());
      relay_round(n_, port, "proc", series);
      hold.peak = sampler.peak_kib();
    }
    session_.answer_at_once();
    std::this_thread::sleep_for(500ms);
    hold.after = rss_kib(server.pid());
    return hold;
  }

  // For comparison: n direct TLS connections held the same way, so only the
  // fake session server's and the client's side of each connection live here.
  DirectHold hold_direct(Series& series) {
    DirectHold hold;
    hold.before = settled_rss_kib();
    session_.hold(n_, options_.hold);
    {
      RssSampler sampler;
      direct_round(n_, "hold-direct", series);
      hold.peak = sampler.peak_kib();
    }
    session_.answer_at_once();
    return hold;
  }

  Rounds timed_rounds() {
    Rounds rounds;
    with_probe(server_->port(), admin_key, rounds.probe_idle,
               [] { std::this_thread::sleep_for(300ms); });
    for (std::size_t r = 0; r < options_.rounds; ++r) {
      const std::string tag = fmt::format("r{}", r);
      with_probe(server_->port(), admin_key, rounds.probe_relay,
                 [&] { relay_round(n_, server_->port(), tag + "p", rounds.relayed); });
      settle(state_);
      launch_round(n_, rounds.launch);
      inprocess_round(n_, server_->port(), tag + "i", true, rounds.inprocess);
      settle(state_);
      inprocess_round(n_, server_->port(), tag + "n", false, rounds.inprocess_nagle);
      settle(state_);
      direct_round(n_, tag + "d", rounds.direct);
      with_probe(builtin_server_->port(), admin_key, rounds.probe_builtin,
                 [&] { relay_round(n_, builtin_server_->port(), tag + "b", rounds.builtin); });
      settle(builtin_state_);
      rounds.rss_after_round.push_back(rss_kib());
      fmt::print(
          "  round {}/{}: medians so far: relay {:.1f} ms, in-process {:.1f} ms, direct "
          "{:.1f} ms, built-in roots {:.1f} ms; VmRSS {:.1f} MiB\n",
          r + 1, options_.rounds, rounds.relayed.median(), rounds.inprocess.median(),
          rounds.direct.median(), rounds.builtin.median(), mib(rounds.rss_after_round.back()));
      std::fflush(stdout);
    }
    rounds.rss_end_settled = settled_rss_kib();
    return rounds;
  }

  bool slots_returned() const { return slots_returned_; }
  void print_session_counts() const {
    fmt::print("  session server: {} joins answered, {} other requests\n", session_.joins(),
               session_.answered() - session_.joins());
  }

 private:
  // Waits for the tunnel permits of `state` to come back, noting when they do not.
  void settle(const AppState& state) { slots_returned_ &= wait_all_slots_free(state, 5s); }

  std::vector<std::string> relay_args(const BenchUser& user, std::uint16_t server_port,
                                      const std::string& server_id) const {
    return {"--server",         fmt::format("http://127.0.0.1:{}", server_port),
            "--uuid",           user.account,
            "--server-id",      server_id,
            "--session-server", fmt::format("127.0.0.1:{}", session_.port())};
  }

  // n varnhold-relay processes at once, one per user.
  void relay_round(std::size_t n, std::uint16_t server_port, const std::string& tag,
                   Series& series) const {
    ChildSet children(options_.relay);
    for (std::size_t i = 0; i < n; ++i) {
      children.spawn(
          {relay_args(users_[i], server_port, fmt::format("{}-{}", tag, i)), users_[i].api_key});
    }
    children.wait(round_limit);
    for (const ChildOutcome& c : children.outcomes()) {
      const bool ok = c.exited && c.status == 0 && relay_said_ok(c.line());
      std::string outcome = c.exited ? c.line() : "did not exit within the round's limit";
      if (!ok && outcome.empty()) outcome = c.err.substr(0, c.err.find('\n'));
      series.add(ok, c.line_ms.value_or(0), outcome);
    }
  }

  // n relay processes that only start, print their usage (no arguments) and exit.
  void launch_round(std::size_t n, Series& series) const {
    ChildSet children(options_.relay);
    for (std::size_t i = 0; i < n; ++i) children.spawn({{}, {}});
    children.wait(round_limit);
    for (const ChildOutcome& c : children.outcomes()) {
      series.add(c.exited && c.status == 1, c.exit_ms.value_or(0),
                 c.exited ? fmt::format("exit {}", c.status) : "did not exit");
    }
  }

  void inprocess_round(std::size_t n, std::uint16_t server_port, const std::string& tag,
                       bool no_delay, Series& series) const {
    auto samples = run_concurrently(
        n, client_threads(), round_limit, [&](asio::io_context& io, std::size_t i, Sample& sample) {
          Target target{.server = {asio::ip::make_address("127.0.0.1"), server_port},
                        .session = {asio::ip::make_address("127.0.0.1"), session_.port()},
                        .api_key = users_[i].api_key,
                        .path = fmt::format("/api/authenticate?uuid={}&server_id={}-{}",
                                            users_[i].account, tag, i),
                        .no_delay = no_delay};
          return relayed_join(io, std::move(target), sample);
        });
    for (const Sample& s : samples) series.add(s.ok, s.ms, s.outcome);
  }

  void direct_round(std::size_t n, const std::string& tag, Series& series) const {
    auto samples = run_concurrently(
        n, client_threads(), round_limit, [&](asio::io_context& io, std::size_t i, Sample& sample) {
          std::string request = join_request(
              session_host,
              join_body(users_[i].token(), users_[i].account, fmt::format("{}-{}", tag, i)));
          return direct_join(io, {asio::ip::make_address("127.0.0.1"), session_.port()}, roots(),
                             std::move(request), sample);
        });
    for (const Sample& s : samples) series.add(s.ok, s.ms, s.outcome);
  }

  Options options_;
  std::size_t n_;
  std::vector<BenchUser> users_ = make_users(max_users);
  test::TestCa ca_;
  test::FakeSessionServer session_{ca_};
  test::TempDir dir_;
  AppState state_;
  AppState builtin_state_;
  std::unique_ptr<test::TestServer> server_;
  std::unique_ptr<test::TestServer> builtin_server_;
  bool slots_returned_ = true;
};

// ---- the summary ----

void print_latencies(std::size_t n, const Options& options, const SingleJoins& one,
                     const Rounds& rounds, const Series& held, const Series& held_builtin,
                     const Series& held_direct, const Series& held_alone) {
  fmt::print("\nOne join at a time ({} each), in ms\n", SingleJoins::count);
  print_header();
  for (const Series* s : {&one.relay, &one.launch, &one.inprocess, &one.nagle, &one.direct}) {
    print_row(*s);
  }
  fmt::print(
      "\nJoin latency in ms, {} at once, {} rounds, from the start of each join to its "
      "result line\n(relay process: from its spawn to the line on its standard output); "
      "load average now {}\n",
      n, options.rounds, load_average());
  print_header();
  for (const Series* s : {&rounds.relayed, &rounds.launch, &rounds.inprocess,
                          &rounds.inprocess_nagle, &rounds.direct, &rounds.builtin}) {
    print_row(*s);
  }
  fmt::print("  held rounds (answers wait for all {} requests, then {} ms):\n", n,
             options.hold.count());
  print_row(held);
  print_row(held_builtin);
  print_row(held_direct);
  print_row(held_alone);
  fmt::print("  an ordinary request on the same server, one every 5 ms:\n");
  print_row(rounds.probe_idle);
  print_row(rounds.probe_relay);
  print_row(rounds.probe_builtin);
}

void print_findings(std::size_t n, const SingleJoins& one, const Rounds& rounds,
                    const ContextCost& test_ca_context, const ContextCost& builtin_context) {
  const double relay_median = rounds.relayed.median();
  const double direct_median = rounds.direct.median();
  fmt::print(
      "\n  Tunnel overhead over direct TLS (median): relay process {:+.1f} ms, in-process "
      "relay {:+.1f} ms ({:+.1f} ms without TCP_NODELAY).\n",
      relay_median - direct_median, rounds.inprocess.median() - direct_median,
      rounds.inprocess_nagle.median() - direct_median);
  fmt::print(
      "  Starting {} relay processes at once takes {:.1f} ms median from spawn to exit, "
      "{:.0f}% of the relay-process join:\n",
      n, rounds.launch.median(), 100.0 * rounds.launch.median() / relay_median);
  if (rounds.launch.median() > 0.5 * relay_median) {
    fmt::print(
        "  launching the processes is the bottleneck; the in-process relay line shows "
        "the server's own cost.\n");
  } else {
    fmt::print("  launching the processes is not the larger share.\n");
  }
  const double nagle_one = one.nagle.median() - one.inprocess.median();
  fmt::print(
      "  Without TCP_NODELAY on the relay's sockets (varnhold-relay sets it), median: "
      "{:+.1f} ms one at a time, {:+.1f} ms with {} at once{}.\n",
      nagle_one, rounds.inprocess_nagle.median() - rounds.inprocess.median(), n,
      nagle_one > 20 ? "; a small message waits for the server's delayed ACK" : "");
  fmt::print(
      "  Parsing the anchors per configuration (the server parses them once and shares "
      "them):\n    test CA only {:.2f} ms, {:.0f} KiB; built-in root list {:.1f} ms, "
      "{:.0f} KiB.\n",
      test_ca_context.ms, test_ca_context.kib, builtin_context.ms, builtin_context.kib);
}

void print_memory(std::size_t n, long baseline, const Hold& hold, const Hold& hold_builtin,
                  const DirectHold& direct, const ProcessHold& alone, const Rounds& rounds) {
  const auto per_connection = [n](long peak, long before) {
    return static_cast<double>(peak - before) / static_cast<double>(n);
  };
  const auto peak_line = [&](const std::string& what, long peak, long before) {
    fmt::print("  {:<42} {:>7.1f} MiB  (+{:.1f} MiB over {:.1f}, {:.0f} KiB each)\n", what,
               mib(peak), mib(peak - before), mib(before), per_connection(peak, before));
  };
  fmt::print(
      "\nMemory: VmRSS of this process (server, fake session server, client); "
      "\"settled\" = after malloc_trim\n");
  fmt::print("  {:<42} {:>7.1f} MiB\n", "baseline, settled, before any tunnel", mib(baseline));
  peak_line(fmt::format("peak, {} tunnels open", n), hold.peak, hold.before);
  peak_line(fmt::format("peak, {} tunnels open, built-in roots", n), hold_builtin.peak,
            hold_builtin.before);
  peak_line(fmt::format("peak, {} direct TLS open (no server)", n), direct.peak, direct.before);
  fmt::print(
      "\nMemory of the server alone (varnhold-test-launcher, a process of its own): VmRSS\n");
  fmt::print("  {:<42} {:>7.1f} MiB\n", "after one join, before the held round", mib(alone.before));
  peak_line(fmt::format("peak, {} tunnels open", n), alone.peak, alone.before);
  fmt::print("  {:<42} {:>7.1f} MiB\n", "0.5 s after they closed", mib(alone.after));
  fmt::print("  per open tunnel, server alone: {:.0f} KiB\n\n",
             per_connection(alone.peak, alone.before));
  for (std::size_t r = 0; r < rounds.rss_after_round.size(); ++r) {
    fmt::print("  {:<42} {:>7.1f} MiB\n", fmt::format("after round {}", r + 1),
               mib(rounds.rss_after_round[r]));
  }
  fmt::print("  {:<42} {:>7.1f} MiB\n", "at the end, settled", mib(rounds.rss_end_settled));
  for (const Hold* h : {&hold, &hold_builtin}) {
    fmt::print("  {}: fewest free tunnel slots {} of {}; ",
               h == &hold ? "held round" : "held round, built-in roots", h->fewest_free,
               tunnel_slot_count);
    if (h->extra) {
      fmt::print("a 65th tunnel meanwhile: {} (exit {})\n",
                 h->extra->line().empty() ? "no output" : h->extra->line(), h->extra->status);
    } else {
      fmt::print("no 65th tunnel tried{}\n",
                 n == max_users ? " (the 64 were never all open at once)" : "");
    }
  }
}

std::atomic<std::size_t> operator_log_lines{0};

int run(const Options& options) {
  if (!fs::exists(options.relay)) {
    fmt::print(stderr, "tunnel_bench: no relay client at {} (build the varnhold-relay target)\n",
               options.relay.string());
    return 1;
  }
  if (!fs::exists(options.launcher)) {
    fmt::print(stderr, "tunnel_bench: no server launcher at {} (build varnhold-test-launcher)\n",
               options.launcher.string());
    return 1;
  }
  // Thousands of tunnel-result lines would bury the figures: count them instead.
  oplog::set_sink([](std::string_view) { ++operator_log_lines; });
  Bench bench(options);
  const std::size_t n = options.joins;
  bench.print_setup();

  const ContextCost test_ca_context = context_cost(bench.roots());
  const ContextCost builtin_context = context_cost(bench.builtin_roots());
  const long rss_baseline = settled_rss_kib();

  if (!bench.first_joins_work()) return 1;
  const SingleJoins one = bench.single_joins();
  Series held{.name = "tunnelled, all held open"};
  const Hold hold = bench.hold_tunnels(false, "hold", held);
  Series held_builtin{.name = "tunnelled, built-in roots, held"};
  const Hold hold_builtin = bench.hold_tunnels(true, "hold-builtin", held_builtin);
  Series held_direct{.name = "direct TLS, all held open"};
  const DirectHold direct_hold = bench.hold_direct(held_direct);
  Series held_alone{.name = "tunnelled, server process alone, held"};
  const ProcessHold alone_hold = bench.hold_in_server_process(held_alone);
  const Rounds rounds = bench.timed_rounds();

  print_latencies(n, options, one, rounds, held, held_builtin, held_direct, held_alone);
  print_findings(n, one, rounds, test_ca_context, builtin_context);
  print_memory(n, rss_baseline, hold, hold_builtin, direct_hold, alone_hold, rounds);
  if (!bench.slots_returned()) {
    fmt::print("  WARNING: tunnel permits were still held after a round\n");
  }
  bench.print_session_counts();
  fmt::print("  operator log: {} lines\n", operator_log_lines.load());

  bool all_ok = bench.slots_returned();
  const std::initializer_list<const Series*> checked = {&one.relay,
                                                        &one.inprocess,
                                                        &one.nagle,
                                                        &one.direct,
                                                        &rounds.relayed,
                                                        &rounds.inprocess,
                                                        &rounds.inprocess_nagle,
                                                        &rounds.direct,
                                                        &rounds.builtin,
                                                        &held,
                                                        &held_builtin,
                                                        &held_direct,
                                                        &held_alone};
  for (const Series* s : checked) {
    all_ok &= s->failures.empty();
  }
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(
        "usage: tunnel_bench [--rounds N] [--joins N (1-64)] [--hold-ms N] [--relay PATH]\n"
        "                    [--launcher PATH] [--activity on|off]\n",
        stderr);
    return 2;
  }
  // A relay that dies early must not take the bench with it.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(*options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "tunnel_bench: {}\n", e.what());
    return 1;
  }
}
