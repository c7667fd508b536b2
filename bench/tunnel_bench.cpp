// tunnel_bench: the tunnelled session join under load.
//
//   scripts/build bench tunnel_bench
//   unshare -n sh -c 'ip link set lo up && build/bench/bench/tunnel_bench'
//
// Options: --rounds N (5), --joins N (64; 1 to 64, the server's tunnel limit),
//          --hold-ms N (500), --relay PATH (default: the varnhold-relay built
//          beside the server, build/bench/varnhold-relay).
//
// One process holds the server (the whole route table on a runtime sized like
// the real one), a TLS session server on 127.0.0.1 whose certificate comes from
// a CA made at start, and the measuring clients. 64 users each own one stored
// account with a far-future Minecraft token, so no join signs in. Every round
// starts N joins at once, one tunnel per user:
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
// TLS round shows about how much that is.
// Everything stays on loopback; run it in a network namespace as above.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "app/app_state.hpp"
#include "app/routes.hpp"
#include "core/uuid.hpp"
#include "http/server.hpp"
#include "signin/records.hpp"
#include "support/harness.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "ws_tunnel/session_join.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace varnhold;

constexpr std::string_view session_host = "sessionserver.test";
constexpr std::size_t max_users = tunnel_slot_count;
// Bounds of every loop and wait below.
constexpr auto round_limit = 60s;
constexpr auto connection_limit = 30s;
constexpr std::size_t max_accepts = 1'000'000;
constexpr std::size_t max_relayed_messages = 10'000;
constexpr std::size_t max_request_bytes = 64 * 1024;
constexpr auto hold_limit = 10s;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// VmRSS of this process in KiB (0 when it cannot be read).
long rss_kib() {
  std::ifstream status("/proc/self/status");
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

// The bench's own clients use as many threads as the server's runtime.
std::size_t client_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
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

// ---- the fake session server ----

// Answers each join with 204 and its close notification, after `delay`.
class SessionServer {
 public:
  explicit SessionServer(const test::TestCa& ca) : ssl_(ssl::context::tls_server) {
    test::CertifiedKey leaf = ca.issue({std::string(session_host)}, {});
    ssl_.use_certificate_chain(asio::buffer(leaf.certificate_pem));
    ssl_.use_private_key(asio::buffer(leaf.private_key_pem), ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(1024);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SessionServer() {
    io_.stop();
    thread_.join();
  }
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Holds every answer until `count` joins are waiting (at most hold_limit),
  // then `delay` longer, so that `count` connections are open at once.
  void hold(std::size_t count, std::chrono::milliseconds delay) {
    on_io([this, count, delay] {
      hold_count_ = count;
      waiting_ = 0;
      delay_ = delay;
      gate_.expires_after(hold_limit);
    });
  }
  // Answers at once again.
  void answer_at_once() {
    on_io([this] {
      hold_count_ = 0;
      delay_ = {};
      gate_.cancel();
    });
  }
  std::size_t answered() const { return answered_; }
  std::size_t not_joins() const { return not_joins_; }

 private:
  using Stream = ssl::stream<tcp::socket>;

  // Runs `f` on the server's thread and waits for it.
  template <class F>
  void on_io(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> accept_loop() {
    for (std::size_t i = 0; i < max_accepts; ++i) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // The reply and the close notification are two writes; Nagle would hold
      // the second back for the client's delayed ACK.
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io_, serve(std::make_shared<Stream>(std::move(socket), ssl_)),
                     asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Stream> tls) {
    // A client that stalls must not keep its connection for ever.
    asio::steady_timer guard(io_, connection_limit);
    guard.async_wait([weak = std::weak_ptr<Stream>(tls)](const error_code& ec) {
      if (auto stream = weak.lock(); stream && !ec) {
        error_code ignored;
        stream->lowest_layer().close(ignored);
      }
    });
    const auto on = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
    error_code ec;
    co_await tls->async_handshake(ssl::stream_base::server, on(ec));
    if (ec) co_return;

    std::string data;
    auto buffer = asio::dynamic_buffer(data, max_request_bytes);
    std::size_t head = co_await asio::async_read_until(*tls, buffer, "\r\n\r\n", on(ec));
    if (ec) co_return;
    std::size_t length = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head) {
      const char* first = data.data() + at + 16;
      std::from_chars(first, data.data() + head, length);
    }
    if (head + length > max_request_bytes) co_return;
    for (std::size_t i = 0; i < max_request_bytes && data.size() < head + length; ++i) {
      std::array<char, 4096> chunk;
      auto space = asio::buffer(chunk);
      std::size_t n = co_await tls->async_read_some(space, on(ec));
      if (ec) co_return;
      data.append(chunk.data(), n);
    }

    if (hold_count_ > 0) {
      // The last one to arrive opens the gate for all.
      if (++waiting_ >= hold_count_) {
        gate_.cancel();
      } else {
        co_await gate_.async_wait(on(ec));
      }
    }
    if (delay_.count() > 0) {
      asio::steady_timer wait(io_, delay_);
      co_await wait.async_wait(on(ec));
    }
    const bool join = data.starts_with("POST /session/minecraft/join HTTP/1.1\r\n");
    std::string reply = join ? "HTTP/1.1 204 No Content\r\n\r\n"
                             : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    auto out = asio::buffer(reply);
    co_await asio::async_write(*tls, out, on(ec));
    if (ec) co_return;
    ++(join ? answered_ : not_joins_);
    // The close notification ends the reply; this then waits for the peer to go.
    co_await tls->async_shutdown(on(ec));
  }

  asio::io_context io_{1};
  ssl::context ssl_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  // Hold state, used on the server's thread only.
  asio::steady_timer gate_{io_};
  std::size_t hold_count_ = 0;
  std::size_t waiting_ = 0;
  std::chrono::milliseconds delay_{0};
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> not_joins_{0};
};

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

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string users_toml(const std::vector<BenchUser>& users) {
  // Plain keys: loading hashes them, as a start-up does.
  std::string text = fmt::format("[[user]]\nusername = \"admin\"\napi_key = {}\nuuids = []\n"
                                 "admin = true\n\n",
                                 toml_string(admin_key));
  for (const BenchUser& user : users) {
    text += fmt::format("[[user]]\nusername = {}\napi_key = {}\nuuids = [{}]\nadmin = false\n\n",
                        toml_string(user.name), toml_string(user.api_key),
                        toml_string(user.account));
  }
  return text;
}

std::string accounts_json(const std::vector<BenchUser>& users) {
  // Valid for ten years: a join never has to sign in again.
  const auto far = static_cast<std::uint64_t>(unix_now() + 10LL * 365 * 86400);
  std::string text = "[";
  for (const BenchUser& user : users) {
    CachedAccount record;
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
    record.profile.id = Uuid::parse(user.account).value();
    record.profile.name = user.name;
    if (text.size() > 1) text += ",";
    text += record_text(record).value();
  }
  return text + "]";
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

// The route table served as the real program serves it.
std::unique_ptr<test::TestServer> serve_routes(const AppState& state) {
  http::ServerOptions options;
  options.decorate = security_headers_decorator(*state.settings);
  // 0: one runtime thread per processor, as the real program runs.
  return std::make_unique<test::TestServer>(build_routes(state), std::move(options), 0);
}

// Waits (bounded) until every tunnel permit is back, so rounds do not overlap.
bool wait_all_slots_free(const AppState& state, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (state.tunnel_slots->available() != tunnel_slot_count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- relay processes ----

struct Launch {
  std::vector<std::string> args;
  std::string api_key;  // empty: no VARNHOLD_API_KEY
};

struct ChildOutcome {
  bool exited = false;
  int status = -1;                     // exit status, or -signal
  std::optional<double> line_ms;       // spawn to the first complete stdout line
  std::optional<double> exit_ms;       // spawn to exit
  std::string out;
  std::string err;
  std::string line() const { return out.substr(0, out.find('\n')); }
};

// Child processes started at once and watched together: their output through
// pipes, their exit through pidfds (or waitpid when pidfds are missing).
class ChildSet {
 public:
  explicit ChildSet(fs::path program) : program_(std::move(program)) {}
  ~ChildSet() {
    for (Child& child : children_) {
      if (!child.outcome.exited) {
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
      }
      for (int fd : {child.out_fd, child.err_fd, child.pidfd}) {
        if (fd >= 0) ::close(fd);
      }
    }
  }
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;

  void spawn(const Launch& launch) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::string program = program_.string();
    std::vector<std::string> args = launch.args;
    std::vector<char*> argv{program.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string key = "VARNHOLD_API_KEY=" + launch.api_key;
    std::vector<char*> envp;
    if (!launch.api_key.empty()) envp.push_back(key.data());
    envp.push_back(nullptr);

    Child child;
    child.start = Clock::now();
    int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(),
                           envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
    }
    child.out_fd = out[0];
    child.err_fd = err[0];
    child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    children_.push_back(std::move(child));
  }

  // Waits until every child has exited and closed its output, or `limit`
  // passes. `tick` runs at least every 2 ms and may spawn more children.
  void wait(std::chrono::milliseconds limit, const std::function<void()>& tick = {}) {
    const auto deadline = Clock::now() + limit;
    const std::size_t max_iterations = 10'000'000;
    for (std::size_t iteration = 0; iteration < max_iterations; ++iteration) {
      if (tick) tick();
      std::vector<pollfd> fds;
      std::vector<std::pair<std::size_t, int>> owners;  // child, 0 out / 1 err / 2 pidfd
      bool need_waitpid_poll = false;
      for (std::size_t i = 0; i < children_.size(); ++i) {
        Child& c = children_[i];
        if (c.out_fd >= 0) {
          fds.push_back({c.out_fd, POLLIN, 0});
          owners.push_back({i, 0});
        }
        if (c.err_fd >= 0) {
          fds.push_back({c.err_fd, POLLIN, 0});
          owners.push_back({i, 1});
        }
        if (!c.outcome.exited && c.pidfd >= 0) {
          fds.push_back({c.pidfd, POLLIN, 0});
          owners.push_back({i, 2});
        } else if (!c.outcome.exited) {
          need_waitpid_poll = true;
        }
      }
      if (fds.empty() && !need_waitpid_poll) return;
      auto now = Clock::now();
      if (now >= deadline) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      int timeout = static_cast<int>(std::min<long>(left.count(), tick || need_waitpid_poll ? 1 : 50));
      int ready = ::poll(fds.data(), fds.size(), std::max(timeout, 0));
      if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Child& c = children_[owners[k].first];
        if (owners[k].second == 2) {
          reap(c, false);
          continue;
        }
        int& fd = owners[k].second == 0 ? c.out_fd : c.err_fd;
        std::array<char, 4096> chunk;
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got > 0) {
          std::string& text = owners[k].second == 0 ? c.outcome.out : c.outcome.err;
          text.append(chunk.data(), static_cast<std::size_t>(got));
          if (owners[k].second == 0 && !c.outcome.line_ms &&
              text.find('\n') != std::string::npos) {
            c.outcome.line_ms = ms_since(c.start);
          }
        } else if (got == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
        }
      }
      if (need_waitpid_poll) {
        for (Child& c : children_) {
          if (!c.outcome.exited && c.pidfd < 0) reap(c, false);
        }
      }
    }
  }

  std::vector<ChildOutcome> outcomes() const {
    std::vector<ChildOutcome> out;
    for (const Child& c : children_) out.push_back(c.outcome);
    return out;
  }
  std::size_t size() const { return children_.size(); }

 private:
  struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int pidfd = -1;
    Clock::time_point start;
    ChildOutcome outcome;
  };

  static void reap(Child& c, bool block) {
    int status = 0;
    pid_t r = ::waitpid(c.pid, &status, block ? 0 : WNOHANG);
    if (r != c.pid) return;
    c.outcome.exited = true;
    c.outcome.exit_ms = ms_since(c.start);
    c.outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (c.pidfd >= 0) {
      ::close(c.pidfd);
      c.pidfd = -1;
    }
  }

  fs::path program_;
  std::vector<Child> children_;
};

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
    std::size_t n = co_await relay->upstream.async_read_some(
        space, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    relay->ws.binary(true);
    auto bytes = asio::buffer(chunk.data(), n);
    co_await relay->ws.async_write(bytes, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> relayed_join(asio::io_context& io, Target target, Sample& sample) {
  const auto start = Clock::now();
  auto relay = std::make_shared<InProcessRelay>(io);
  const auto on = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
  error_code ec;
  co_await beast::get_lowest_layer(relay->ws).async_connect(target.server, on(ec));
  if (ec) {
    sample = {true, false, ms_since(start), "connect: " + ec.message()};
    co_return;
  }
  relay->ws.set_option(websocket::stream_base::decorator(
      [key = target.api_key](websocket::request_type& request) {
        request.set(beast::http::field::authorization, "Bearer " + key);
      }));
  relay->ws.read_message_max(64 * 1024);
  websocket::response_type response;
  co_await relay->ws.async_handshake(
      response, fmt::format("127.0.0.1:{}", target.server.port()), target.path, on(ec));
  if (ec) {
    sample = {true, false, ms_since(start), fmt::format("HTTP {}", response.result_int())};
    co_return;
  }
  error_code ignored;
  if (target.no_delay) {
    beast::get_lowest_layer(relay->ws).socket().set_option(tcp::no_delay(true), ignored);
  }
  co_await relay->upstream.async_connect(target.session, on(ec));
  if (!ec && target.no_delay) relay->upstream.set_option(tcp::no_delay(true), ignored);
  if (!ec) asio::co_spawn(io, session_to_server(relay), asio::detached);

  std::optional<std::string> result;
  for (std::size_t i = 0; i < max_relayed_messages; ++i) {
    beast::flat_buffer message;
    co_await relay->ws.async_read(message, on(ec));
    if (ec) break;
    if (relay->ws.got_text()) {
      result = beast::buffers_to_string(message.data());
      continue;  // the close follows
    }
    if (relay->upstream.is_open()) {
      auto bytes = message.data();
      co_await asio::async_write(relay->upstream, bytes, on(ignored));
    }
  }
  relay->upstream.close(ignored);
  sample = {true, result == result_ok, ms_since(start), result.value_or("no result line")};
}

// A fresh client configuration per join, as the server makes one per tunnel.
ssl::context client_context(const std::string& roots_pem) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_verify_mode(ssl::verify_peer);
  context.add_certificate_authority(asio::buffer(roots_pem));
  return context;
}

// The join request straight to the session server over TLS, no tunnel.
asio::awaitable<void> direct_join(asio::io_context& io, tcp::endpoint session,
                                  const std::string& roots_pem, std::string request,
                                  Sample& sample) {
  const auto start = Clock::now();
  const auto on = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
  ssl::context context = client_context(roots_pem);
  ssl::stream<tcp::socket> tls(io, context);
  const std::string host(session_host);
  // SSL_set_tlsext_host_name without its C cast.
  SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  SSL_set1_host(tls.native_handle(), host.c_str());
  error_code ec;
  std::string step = "connect";
  co_await tls.next_layer().async_connect(session, on(ec));
  if (!ec) tls.next_layer().set_option(tcp::no_delay(true), ec);
  if (!ec) {
    step = "handshake";
    co_await tls.async_handshake(ssl::stream_base::client, on(ec));
  }
  if (!ec) {
    step = "write";
    auto bytes = asio::buffer(request);
    co_await asio::async_write(tls, bytes, on(ec));
  }
  std::string reply;
  if (!ec) {
    step = "read";
    reply.resize(max_join_reply + 1);
    std::size_t received = 0;
    for (std::size_t i = 0; i < max_relayed_messages && received < reply.size(); ++i) {
      auto space = asio::buffer(reply.data() + received, reply.size() - received);
      received += co_await tls.async_read_some(space, on(ec));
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
        auto start = Clock::now();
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

// Samples VmRSS (and a caller's probe) on its own thread until destroyed.
class RssSampler {
 public:
  explicit RssSampler(std::function<void()> probe = {})
      : probe_(std::move(probe)), thread_([this](std::stop_token stop) { loop(stop); }) {}
  long peak_kib() const { return peak_; }

 private:
  void loop(std::stop_token stop) {
    // At most two minutes of 2 ms samples.
    for (int i = 0; i < 60'000 && !stop.stop_requested(); ++i) {
      peak_ = std::max(peak_.load(), rss_kib());
      if (probe_) probe_();
      std::this_thread::sleep_for(2ms);
    }
  }
  std::function<void()> probe_;
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// ---- options ----

struct Options {
  std::size_t rounds = 5;
  std::size_t joins = max_users;
  std::chrono::milliseconds hold{500};
  fs::path relay = VARNHOLD_RELAY_BINARY;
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
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// ---- the rounds ----

struct Bench {
  Options options;
  std::vector<BenchUser> users = make_users(max_users);
  test::TestCa ca;
  SessionServer session{ca};
  test::TempDir dir;

  std::vector<std::string> relay_args(const BenchUser& user, std::uint16_t server_port,
                                      const std::string& server_id) const {
    return {"--server",    fmt::format("http://127.0.0.1:{}", server_port),
            "--uuid",      user.account,
            "--server-id", server_id,
            "--session-server", fmt::format("127.0.0.1:{}", session.port())};
  }

  // n varnhold-relay processes at once, one per user.
  void relay_round(std::size_t n, std::uint16_t server_port, const std::string& tag,
                   Series& series) const {
    ChildSet children(options.relay);
    for (std::size_t i = 0; i < n; ++i) {
      children.spawn({relay_args(users[i], server_port, fmt::format("{}-{}", tag, i)),
                      users[i].api_key});
    }
    children.wait(round_limit);
    for (const ChildOutcome& c : children.outcomes()) {
      const bool ok = c.exited && c.status == 0 && c.line() == result_ok;
      std::string outcome = c.exited ? c.line() : "did not exit within the round's limit";
      if (!ok && outcome.empty()) outcome = c.err.substr(0, c.err.find('\n'));
      series.add(ok, c.line_ms.value_or(0), outcome);
    }
  }

  // n relay processes that only start, print their usage (no arguments) and exit.
  void launch_round(std::size_t n, Series& series) const {
    ChildSet children(options.relay);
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
        n, client_threads(), round_limit,
        [&](asio::io_context& io, std::size_t i, Sample& sample) {
          Target target{.server = {asio::ip::make_address("127.0.0.1"), server_port},
                        .session = {asio::ip::make_address("127.0.0.1"), session.port()},
                        .api_key = users[i].api_key,
                        .path = fmt::format("/api/authenticate?uuid={}&server_id={}-{}",
                                            users[i].account, tag, i),
                        .no_delay = no_delay};
          return relayed_join(io, std::move(target), sample);
        });
    for (const Sample& s : samples) series.add(s.ok, s.ms, s.outcome);
  }

  void direct_round(std::size_t n, const std::string& roots, const std::string& tag,
                    Series& series) const {
    auto samples = run_concurrently(
        n, client_threads(), round_limit,
        [&](asio::io_context& io, std::size_t i, Sample& sample) {
          std::string request =
              join_request(session_host, join_body(users[i].token(), users[i].account,
                                                   fmt::format("{}-{}", tag, i)));
          return direct_join(io, {asio::ip::make_address("127.0.0.1"), session.port()}, roots,
                             std::move(request), sample);
        });
    for (const Sample& s : samples) series.add(s.ok, s.ms, s.outcome);
  }
};

void print_row(const Series& s) {
  fmt::print("  {:<36} {:>5}/{:<5} {:>9.1f} {:>9.1f} {:>9.1f}\n", s.name, s.ms.size(), s.total,
             s.median(), s.percentile(0.99), s.max());
  if (!s.failures.empty()) fmt::print("  {:<36} failed: {}\n", "", failures_text(s));
}

// The first three fields of /proc/loadavg: other work on the machine skews every figure.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// Memory freed by earlier rounds stays in malloc's arenas and would hide what
// the next round allocates; hand it back first.
long settled_rss_kib() {
  ::malloc_trim(0);
  return rss_kib();
}

// Time and memory of one TLS client configuration that parses the trust
// anchors in `pem` itself: what each tunnel would cost if the server did not
// share its parsed anchors.
struct ContextCost {
  double ms = 0;
  double kib = 0;
};

ContextCost context_cost(const std::string& pem) {
  constexpr std::size_t count = 32;
  std::vector<ssl::context> contexts;
  contexts.reserve(count);
  const long before = settled_rss_kib();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) contexts.push_back(client_context(pem));
  return {ms_since(start) / count, static_cast<double>(rss_kib() - before) / count};
}

int run(const Options& options) {
  if (!fs::exists(options.relay)) {
    fmt::print(stderr, "tunnel_bench: no relay client at {} (build the varnhold-relay target)\n",
               options.relay.string());
    return 1;
  }
  Bench bench{.options = options};
  const std::string roots = bench.ca.certificate_pem();
  const std::size_t n = options.joins;

  Settings settings;
  settings.session_server_host = std::string(session_host);
  settings.session_server_roots_pem = roots;
  AppState state = load_state(bench.dir, bench.users, settings);
  auto server = serve_routes(state);

  // The same stores behind a second listener whose joins load the built-in
  // root list (plus the test CA), as many trust anchors as in production.
  AppState production_roots = state;
  Settings with_builtin = settings;
  with_builtin.session_server_roots_pem = std::string(builtin_root_certificates()) + "\n" + roots;
  production_roots.settings = std::make_shared<const Settings>(std::move(with_builtin));
  production_roots.tunnel_slots = std::make_shared<Semaphore>(tunnel_slot_count);
  production_roots.user_tunnels = std::make_shared<UserTunnels>();
  auto server_builtin = serve_routes(production_roots);

  fmt::print("tunnel_bench: {} joins at once x {} rounds; server runtime {} threads on {} "
             "processors; load average {}\n",
             n, options.rounds, std::max(1u, std::thread::hardware_concurrency()),
             std::thread::hardware_concurrency(), load_average());
  fmt::print("  server 127.0.0.1:{} (built-in roots: :{}), session server {} at 127.0.0.1:{}\n",
             server->port(), server_builtin->port(), session_host, bench.session.port());
  fmt::print("  relay {}\n", options.relay.string());
  std::fflush(stdout);

  const ContextCost test_ca_context = context_cost(roots);
  const ContextCost builtin_context =
      context_cost(production_roots.settings->session_server_roots_pem);

  const long rss_baseline = settled_rss_kib();

  // One join each way first: a broken set-up fails here, not in 64 copies.
  {
    Series check{.name = "check"};
    bench.relay_round(1, server->port(), "check", check);
    bench.direct_round(1, roots, "check", check);
    if (check.ms.size() != check.total) {
      fmt::print(stderr, "tunnel_bench: the first joins failed: {}\n", failures_text(check));
      return 1;
    }
  }
  bool slots_returned = wait_all_slots_free(state, 5s);

  // One join at a time with nothing else running: what a single join costs.
  constexpr int single_joins = 10;
  Series one_relay{.name = "tunnelled, varnhold-relay process"};
  Series one_launch{.name = "  relay start+exit only (no join)"};
  Series one_inprocess{.name = "tunnelled, in-process relay"};
  Series one_nagle{.name = "  the same without TCP_NODELAY"};
  Series one_direct{.name = "direct TLS, no tunnel"};
  for (int i = 0; i < single_joins; ++i) {
    const std::string tag = fmt::format("one{}", i);
    bench.relay_round(1, server->port(), tag + "p", one_relay);
    slots_returned &= wait_all_slots_free(state, 5s);
    bench.launch_round(1, one_launch);
    bench.inprocess_round(1, server->port(), tag + "i", true, one_inprocess);
    slots_returned &= wait_all_slots_free(state, 5s);
    bench.inprocess_round(1, server->port(), tag + "n", false, one_nagle);
    slots_returned &= wait_all_slots_free(state, 5s);
    bench.direct_round(1, roots, tag + "d", one_direct);
  }

  // n tunnels open at once: the session server holds every answer until all
  // n requests are in, then --hold-ms longer, while VmRSS is sampled.
  struct Hold {
    long before = 0;
    long peak = 0;
    std::size_t fewest_free = tunnel_slot_count;
    std::optional<ChildOutcome> extra;  // the 65th tunnel
  };
  const auto hold_tunnels = [&](const AppState& target, std::uint16_t port,
                                const std::string& tag, Series& series) {
    Hold hold;
    std::atomic<std::size_t> fewest_free{tunnel_slot_count};
    hold.before = settled_rss_kib();
    bench.session.hold(n, options.hold);
    {
      RssSampler sampler([&] {
        std::size_t free_now = target.tunnel_slots->available();
        std::size_t seen = fewest_free.load();
        while (free_now < seen && !fewest_free.compare_exchange_weak(seen, free_now)) {
        }
      });
      ChildSet children(options.relay);
      for (std::size_t i = 0; i < n; ++i) {
        children.spawn({bench.relay_args(bench.users[i], port, fmt::format("{}-{}", tag, i)),
                        bench.users[i].api_key});
      }
      // One more tunnel, by a user without one, while all 64 are open: refused.
      bool extra_sent = false;
      children.wait(round_limit, [&] {
        if (!extra_sent && n == max_users && target.tunnel_slots->available() == 0) {
          extra_sent = true;
          children.spawn({bench.relay_args(bench.users[0], port, tag + "-extra"), admin_key});
        }
      });
      auto outcomes = children.outcomes();
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const ChildOutcome& c = outcomes[i];
        if (i >= n) {
          hold.extra = c;
          continue;
        }
        series.add(c.exited && c.status == 0 && c.line() == result_ok, c.line_ms.value_or(0),
                   c.exited ? c.line() : "did not exit");
      }
      hold.peak = sampler.peak_kib();
    }
    bench.session.answer_at_once();
    slots_returned &= wait_all_slots_free(target, 5s);
    hold.fewest_free = fewest_free.load();
    return hold;
  };
  Series held{.name = "tunnelled, all held open"};
  const Hold hold = hold_tunnels(state, server->port(), "hold", held);
  Series held_builtin{.name = "tunnelled, built-in roots, held"};
  const Hold hold_builtin =
      hold_tunnels(production_roots, server_builtin->port(), "hold-builtin", held_builtin);

  // For comparison: n direct TLS connections held the same way, so only the
  // fake session server's and the client's side of each connection live here.
  Series held_direct{.name = "direct TLS, all held open"};
  const long rss_before_direct_hold = settled_rss_kib();
  long rss_peak_direct = 0;
  bench.session.hold(n, options.hold);
  {
    RssSampler sampler;
    bench.direct_round(n, roots, "hold-direct", held_direct);
    rss_peak_direct = sampler.peak_kib();
  }
  bench.session.answer_at_once();

  Series relayed{.name = "tunnelled, varnhold-relay process"};
  Series launch{.name = "  relay start+exit only (no join)"};
  Series inprocess{.name = "tunnelled, in-process relay"};
  Series inprocess_nagle{.name = "  the same without TCP_NODELAY"};
  Series direct{.name = "direct TLS, no tunnel"};
  Series builtin{.name = "tunnelled (relay), built-in roots"};
  std::vector<long> rss_after_round;
  // An ordinary API request meanwhile, on each listener.
  Series probe_idle{.name = "GET /api/session, idle"};
  Series probe_relay{.name = "  during the relay-process rounds"};
  Series probe_builtin{.name = "  during the built-in-roots rounds"};
  with_probe(server->port(), admin_key, probe_idle, [] { std::this_thread::sleep_for(300ms); });

  for (std::size_t r = 0; r < options.rounds; ++r) {
    const std::string tag = fmt::format("r{}", r);
    with_probe(server->port(), admin_key, probe_relay,
               [&] { bench.relay_round(n, server->port(), tag + "p", relayed); });
    slots_returned &= wait_all_slots_free(state, 5s);
    bench.launch_round(n, launch);
    bench.inprocess_round(n, server->port(), tag + "i", true, inprocess);
    slots_returned &= wait_all_slots_free(state, 5s);
    bench.inprocess_round(n, server->port(), tag + "n", false, inprocess_nagle);
    slots_returned &= wait_all_slots_free(state, 5s);
    bench.direct_round(n, roots, tag + "d", direct);
    with_probe(server_builtin->port(), admin_key, probe_builtin,
               [&] { bench.relay_round(n, server_builtin->port(), tag + "b", builtin); });
    slots_returned &= wait_all_slots_free(production_roots, 5s);
    rss_after_round.push_back(rss_kib());
    fmt::print("  round {}/{}: medians so far: relay {:.1f} ms, in-process {:.1f} ms, direct "
               "{:.1f} ms, built-in roots {:.1f} ms; VmRSS {:.1f} MiB\n",
               r + 1, options.rounds, relayed.median(), inprocess.median(), direct.median(),
               builtin.median(), mib(rss_after_round.back()));
    std::fflush(stdout);
  }
  const long rss_end_trimmed = settled_rss_kib();

  // ---- summary ----
  fmt::print("\nOne join at a time ({} each), in ms\n", single_joins);
  fmt::print("  {:<36} {:>11} {:>9} {:>9} {:>9}\n", "mode", "ok/total", "median", "p99", "max");
  for (const Series* s : {&one_relay, &one_launch, &one_inprocess, &one_nagle, &one_direct}) {
    print_row(*s);
  }
  fmt::print("\nJoin latency in ms, {} at once, {} rounds, from the start of each join to its "
             "result line\n(relay process: from its spawn to the line on its standard output); "
             "load average now {}\n",
             n, options.rounds, load_average());
  fmt::print("  {:<36} {:>11} {:>9} {:>9} {:>9}\n", "mode", "ok/total", "median", "p99", "max");
  print_row(relayed);
  print_row(launch);
  print_row(inprocess);
  print_row(inprocess_nagle);
  print_row(direct);
  print_row(builtin);
  fmt::print("  held rounds (answers wait for all {} requests, then {} ms):\n", n,
             options.hold.count());
  print_row(held);
  print_row(held_builtin);
  print_row(held_direct);
  fmt::print("  an ordinary request on the same server, one every 5 ms:\n");
  print_row(probe_idle);
  print_row(probe_relay);
  print_row(probe_builtin);

  const double relay_median = relayed.median();
  fmt::print("\n  Tunnel overhead over direct TLS (median): relay process {:+.1f} ms, in-process "
             "relay {:+.1f} ms ({:+.1f} ms without TCP_NODELAY).\n",
             relay_median - direct.median(), inprocess.median() - direct.median(),
             inprocess_nagle.median() - direct.median());
  fmt::print("  Starting {} relay processes at once takes {:.1f} ms median from spawn to exit, "
             "{:.0f}% of the relay-process join:\n",
             n, launch.median(), 100.0 * launch.median() / relay_median);
  if (launch.median() > 0.5 * relay_median) {
    fmt::print("  launching the processes is the bottleneck; the in-process relay line shows "
               "the server's own cost.\n");
  } else {
    fmt::print("  launching the processes is not the larger share.\n");
  }
  const double nagle_one = one_nagle.median() - one_inprocess.median();
  fmt::print("  Without TCP_NODELAY on the relay's sockets (varnhold-relay sets it), median: "
             "{:+.1f} ms one at a time, {:+.1f} ms with {} at once{}.\n",
             nagle_one, inprocess_nagle.median() - inprocess.median(), n,
             nagle_one > 20 ? "; a small message waits for the server's delayed ACK" : "");
  fmt::print("  Parsing the anchors per configuration (the server parses them once and shares "
             "them):\n    test CA only {:.2f} ms, {:.0f} KiB; built-in root list {:.1f} ms, "
             "{:.0f} KiB.\n",
             test_ca_context.ms, test_ca_context.kib, builtin_context.ms, builtin_context.kib);

  const auto per_connection = [n](long peak, long before) {
    return static_cast<double>(peak - before) / static_cast<double>(n);
  };
  fmt::print("\nMemory: VmRSS of this process (server, fake session server, client); "
             "\"settled\" = after malloc_trim\n");
  fmt::print("  {:<42} {:>7.1f} MiB\n", "baseline, settled, before any tunnel", mib(rss_baseline));
  fmt::print("  {:<42} {:>7.1f} MiB  (+{:.1f} MiB over {:.1f}, {:.0f} KiB each)\n",
             fmt::format("peak, {} tunnels open", n), mib(hold.peak),
             mib(hold.peak - hold.before), mib(hold.before), per_connection(hold.peak, hold.before));
  fmt::print("  {:<42} {:>7.1f} MiB  (+{:.1f} MiB over {:.1f}, {:.0f} KiB each)\n",
             fmt::format("peak, {} tunnels open, built-in roots", n), mib(hold_builtin.peak),
             mib(hold_builtin.peak - hold_builtin.before), mib(hold_builtin.before),
             per_connection(hold_builtin.peak, hold_builtin.before));
  fmt::print("  {:<42} {:>7.1f} MiB  (+{:.1f} MiB over {:.1f}, {:.0f} KiB each)\n",
             fmt::format("peak, {} direct TLS open (no server)", n), mib(rss_peak_direct),
             mib(rss_peak_direct - rss_before_direct_hold), mib(rss_before_direct_hold),
             per_connection(rss_peak_direct, rss_before_direct_hold));
  for (std::size_t r = 0; r < rss_after_round.size(); ++r) {
    fmt::print("  {:<42} {:>7.1f} MiB\n", fmt::format("after round {}", r + 1),
               mib(rss_after_round[r]));
  }
  fmt::print("  {:<42} {:>7.1f} MiB\n", "at the end, settled", mib(rss_end_trimmed));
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
  if (!slots_returned) fmt::print("  WARNING: tunnel permits were still held after a round\n");
  fmt::print("  session server: {} joins answered, {} other requests\n", bench.session.answered(),
             bench.session.not_joins());

  const bool all_ok = one_relay.failures.empty() && one_inprocess.failures.empty() &&
                      one_nagle.failures.empty() && one_direct.failures.empty() &&
                      relayed.failures.empty() && inprocess.failures.empty() &&
                      inprocess_nagle.failures.empty() &&
                      direct.failures.empty() && builtin.failures.empty() &&
                      held.failures.empty() && held_builtin.failures.empty() &&
                      held_direct.failures.empty() && slots_returned;
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(
        "usage: tunnel_bench [--rounds N] [--joins N (1-64)] [--hold-ms N] [--relay PATH]\n",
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
