// /metrics with the real binary: off without its keys (the path is the static
// files' like any other, and the console is what it always was), the metrics
// listener's lines and its warning off loopback, and the start-up errors of
// its keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {

using namespace std::chrono_literals;
using test::H1Client;
using test::Process;
using test::TempDir;

// Each test starts the server binary in a temporary directory after writing its config.toml there,
// then compares the console text, and in one test HTTP answers, with fixed expectations.
// start_metrics_server serves the starts that must succeed and hands back the running process with
// its main port, while metrics_fatal_err serves the starts that must fail and hands back standard
// error. The configurations ask for port 0, so the real port is known only from the "Listening on"
// line. All files a start needs must be in place before the process is created.
constexpr std::string_view metrics_warning_prefix =
    "WARNING: metrics listening on non-loopback address ";
constexpr std::string_view metrics_warning_suffix =
    "; anyone who can reach it can read the server's metrics\n";

// A port of 0 means that no listen line was seen, so callers check it with ASSERT_NE before they
// connect.
struct MetricsServer {
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;
};

std::uint16_t port_after_colon(const std::string& text) {
  return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
}

MetricsServer start_metrics_server(const TempDir& dir, const std::string& config) {
  dir.write("config.toml", config);
  MetricsServer started;
  started.process =
      std::make_unique<Process>(VARNHOLD_SERVER_BINARY, std::vector<std::string>{}, dir.path());
  auto line = started.process->wait_for_stdout_line("Listening on http://", 20s);
  // ASSERT macros work only in functions returning void, so a missing line is recorded here
  // without stopping and reaches the caller as port 0.
  EXPECT_TRUE(line) << "stdout: " << started.process->out()
                    << "\nstderr: " << started.process->err();
  if (line) started.port = port_after_colon(*line);
  return started;
}

// Standard error of a start that must fail with status 1.
std::string metrics_fatal_err(const TempDir& dir) {
  Process process(VARNHOLD_SERVER_BINARY, {}, dir.path());
  auto status = process.wait_exit(20s);
  EXPECT_EQ(status, 1) << "stdout: " << process.out() << "\nstderr: " << process.err();
  // A start that announces its listener and then exits with status 1 fails here.
  EXPECT_EQ(process.out().find("Listening on"), std::string::npos);
  return process.err();
}

TEST(MetricsStartup, WithoutItsKeysMetricsIsTheStaticFilesPath) {
  TempDir dir;
  auto server = start_metrics_server(dir, "host = \"127.0.0.1\"\nport = 0\n");
  ASSERT_NE(server.port, 0);
  H1Client client(server.port);
  auto missing = client.request(test::get("/metrics"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body.find("varnhold_"), std::string::npos);
  // A file of that name is served as any file is.
  std::filesystem::create_directories(dir / "static");
  // The file is written while the server runs, so the 200 below also shows that a new static file
  // is found without a restart.
  dir.write("static/metrics", "a file\n");
  auto file = client.request(test::get("/metrics"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200u);
  EXPECT_EQ(file->body, "a file\n");
  // The console holds its fixed lines only.
  EXPECT_EQ(server.process->out().find("Metrics on"), std::string::npos);
  EXPECT_EQ(server.process->err(), "");
}

TEST(MetricsStartup, TheListenerSaysWhereAndWarnsOnlyOffLoopback) {
  struct Case {
    std::string listen;
    std::string shown;  // the address part of the "Metrics on" line
    bool warns;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:0", "0.0.0.0", true},
      {"127.0.0.2:0", "127.0.0.2", false},
      {"[::1]:0", "[::1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    TempDir dir;
    auto server = start_metrics_server(
        dir, "host = \"127.0.0.1\"\nport = 0\nmetrics_listen = \"" + c.listen + "\"\n");
    ASSERT_NE(server.port, 0);
    auto line = server.process->wait_for_stdout_line("Metrics on http://", 5s);
    ASSERT_TRUE(line) << server.process->out();
    const std::string prefix = "Metrics on http://" + c.shown + ":";
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    ASSERT_TRUE(line->ends_with("/metrics")) << *line;
    const std::string address = line->substr(
        std::string("Metrics on http://").size(),
        line->size() - std::string("Metrics on http://").size() - std::string("/metrics").size());
    if (c.warns) {
      EXPECT_EQ(server.process->err(), std::string(metrics_warning_prefix) + address +
                                           std::string(metrics_warning_suffix));
    } else {
      EXPECT_EQ(server.process->err(), "");
    }
    // The main listener's line is still the first and unchanged.
    EXPECT_EQ(server.process->out().rfind("Listening on http://127.0.0.1:", 0), std::string::npos)
        << "the key line comes first on a first start";
    EXPECT_NE(server.process->out().find("\nListening on http://127.0.0.1:"), std::string::npos);
  }
}

TEST(MetricsStartup, ProblemsWithItsKeysEndStartupWithStatusOne) {
  // Occupies a loopback port for the last case. The zeroed sin_port lets the kernel choose a free
  // one, getsockname reads it back, and the socket must stay open until the loop has ended.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy_port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string extra_config;
    std::string token;  // written to metrics.token unless empty
    std::string err;
  };
  const std::string base = "host = \"127.0.0.1\"\nport = 0\n";
  const std::vector<Case> cases = {
      {"metrics_listen = \"127.0.0.1\"\n", "",
       "failed to load config.toml: invalid value: expected HOST:PORT (such as "
       "\"127.0.0.1:9464\") for key `metrics_listen` at line 3, column 18\n"},
      {"metrics_token_file = \"\"\n", "",
       "failed to load config.toml: invalid value: empty string, expected a file path for key "
       "`metrics_token_file` at line 3, column 22\n"},
      {"metrics_token_file = \"metrics.token\"\n", "",
       "server failed: metrics token file metrics.token: not found\n"},
      {"metrics_token_file = \"metrics.token\"\n", "short\n",
       "server failed: metrics token file metrics.token: expected a token of at least 16 "
       "visible ASCII characters\n"},
      {"metrics_listen = \"127.0.0.1:" + busy_port + "\"\n", "",
       "server failed: Address already in use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra_config);
    TempDir dir;
    dir.write("config.toml", base + c.extra_config);
    // Leaving the file out produces the "not found" case, while "short" exists but has only 5 of
    // the 16 characters required.
    if (!c.token.empty()) dir.write("metrics.token", c.token);
    EXPECT_EQ(metrics_fatal_err(dir), c.err);
  }
  ::close(fd);
}

}  // namespace
}  // namespace varnhold
