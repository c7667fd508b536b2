// The process around run(): builds the runtime, runs the start-up sequence as
// one task and reports fatal errors with exit status 1.

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>

#include "app/run.hpp"
#include "config.hpp"
#include "core/escape.hpp"
#include "core/oplog.hpp"
#include "http/limits.hpp"
#include "http/runtime.hpp"
#include "users/users_store.hpp"

namespace varnhold {
namespace {
namespace asio = boost::asio;

void print_fatal(const char* what, const std::string& message) {
  // The message may quote a file or an outside service.
  fmt::print(stderr, "{}\n", escape::console_line(std::string(what) + ": ", message));
  std::fflush(stderr);
}

asio::awaitable<int> start(http::Runtime& runtime, RunOptions options) {
  auto config = co_await load_config("config.toml");
  if (!config) {
    print_fatal("failed to load config.toml", config.error().message);
    co_return 1;
  }
  oplog::set_enabled(config->operator_log);
  auto users = co_await UsersStore::load("users.toml");
  if (!users) {
    print_fatal("failed to load users.toml", users.error().message);
    co_return 1;
  }
  auto served = co_await run(*config, std::move(*users), runtime, std::move(options));
  // Serving only ends with an error.
  print_fatal("server failed", served ? std::string("serving stopped") : served.error().message);
  co_return 1;
}

}  // namespace

int server_main(RunOptions options) {
  // Line-buffered so the listen line and first-start lines show up at once
  // even when standard output is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Idle sockets must never starve state-file writes and the outbound client
  // of descriptors: take all the process may have; the listener caps its
  // connections below that.
  http::raise_descriptor_limit();

  std::unique_ptr<http::Runtime> runtime;
  std::string failure;
  try {
    runtime = std::make_unique<http::Runtime>();
    if (auto started = runtime->start(); !started) failure = started.error().message;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", failure);
    std::abort();
  }

  std::promise<int> exit_code;
  asio::co_spawn(runtime->context(0), start(*runtime, std::move(options)),
                 [&exit_code](std::exception_ptr error, int code) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       print_fatal("server failed", e.what());
                     } catch (...) {
                       print_fatal("server failed", "unknown error");
                     }
                     code = 1;
                   }
                   exit_code.set_value(code);
                 });
  int code = exit_code.get_future().get();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads are still running; end the process without unwinding them.
  ::_exit(code);
}

}  // namespace varnhold
