// The real server binary in a temporary working directory: files it creates,
// console lines and exit statuses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/harness.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
using namespace std::chrono_literals;
using test::ClientRequest;
using test::H1Client;
using test::Process;
using test::TempDir;

// Starts the server binary in temporary directories and checks what an operator sees: console
// lines, exit status, and which files are created or left alone. start_server only launches the
// process; start_with_config adds writing the configuration and waiting for the listen line, and
// expect_fatal adds waiting for exit status 1. Files must be written before the launch, and
// standard error is mostly compared whole, so an unexpected extra line fails a test. Most
// configurations use port 0, but the default-configuration test needs port 8080 to be free.
constexpr const char* warning_prefix = "WARNING: listening on non-loopback address ";

// Returns without waiting for the server to be ready, so callers wait for the listen line or the
// exit before they judge its output.
std::unique_ptr<Process> start_server(const TempDir& dir) {
  return std::make_unique<Process>(VARNHOLD_SERVER_BINARY, std::vector<std::string>{}, dir.path());
}

// Starts the server with `config` and waits for its listen line.
struct Started {
  std::unique_ptr<Process> process;
  // Empty when no listen line came in time; the failure is already recorded by then, and callers
  // that go on to cut up the line check it first.
  std::string line;
};
Started start_with_config(const TempDir& dir, const std::string& config) {
  dir.write("config.toml", config);
  auto process = start_server(dir);
  auto line = process->wait_for_stdout_line("Listening on http://", 20s);
  EXPECT_TRUE(line) << "stdout: " << process->out() << "\nstderr: " << process->err();
  return {std::move(process), line.value_or("")};
}

// Runs the server expecting a fatal start-up error; returns standard error.
std::string expect_fatal(const TempDir& dir) {
  // Uses the directory as the caller left it, so one directory can serve several failing starts in
  // a row.
  auto process = start_server(dir);
  auto status = process->wait_exit(20s);
  EXPECT_EQ(status, 1) << "stdout: " << process->out() << "\nstderr: " << process->err();
  EXPECT_EQ(process->out().find("Listening on"), std::string::npos);
  return process->err();
}

TEST(Startup, FirstStartWritesDefaultConfigAndSecondStartReusesIt) {
  TempDir dir;
  for (int round = 0; round < 2; ++round) {
    // Round 0 finds no config.toml and must write the default; round 1 finds that file and must
    // leave the same bytes and print the same line.
    auto process = start_server(dir);
    auto line = process->wait_for_stdout_line("Listening on http://", 20s);
    ASSERT_TRUE(line) << process->err();
    EXPECT_EQ(*line, "Listening on http://127.0.0.1:8080");
    EXPECT_EQ(dir.read("config.toml"), "host = \"127.0.0.1\"\nport = 8080\n");
    // The next round binds the same port 8080, so this process has to be gone first.
    process->kill();
    EXPECT_EQ(process->err(), "");
  }
  // The account cache is read when present, never created at start-up.
  EXPECT_FALSE(std::filesystem::exists(dir / "accounts_cache.json"));
}

TEST(Startup, FirstStartCreatesTheAdministratorAndPrintsItsKeyOnce) {
  TempDir dir;
  dir.write("config.toml", "host = \"127.0.0.1\"\nport = 0\n");
  auto first = start_server(dir);
  ASSERT_TRUE(first->wait_for_stdout_line("Listening on http://", 20s)) << first->err();
  std::smatch m;
  // std::smatch keeps iterators into the searched string, so the output needs a variable that is
  // still alive when m[1] is read below.
  std::string out = first->out();
  ASSERT_TRUE(
      std::regex_search(out, m,
                        std::regex("^users.toml not found, creating default\\n"
                                   "Initial admin API key \\(shown once\\): ([A-Za-z0-9]{40})\n"
                                   "Listening on http://")))
      << out;
  std::string users = dir.read("users.toml");
  EXPECT_NE(users.find("username = \"admin\""), std::string::npos) << users;
  EXPECT_EQ(users.find(m[1].str()), std::string::npos) << "the key is stored only as a hash";
  first->kill();

  // Holds the modification time. Comparing it as well as the content shows that the second start
  // did not even rewrite the file with identical bytes.
  auto inode_before = std::filesystem::last_write_time(dir / "users.toml");
  auto second = start_server(dir);
  auto line = second->wait_for_stdout_line("Listening on http://", 20s);
  ASSERT_TRUE(line);
  // Comparing the whole output proves that neither the creation notice nor a key is printed again.
  EXPECT_EQ(second->out(), *line + "\n");
  EXPECT_EQ(dir.read("users.toml"), users);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "users.toml"), inode_before);
}

TEST(Startup, InvalidUsersFileIsFatal) {
  TempDir dir;
  dir.write("config.toml", "host = \"127.0.0.1\"\nport = 0\n");
  // The array-of-tables header lacks its second closing bracket, so this is not valid TOML. The
  // configuration above is valid, which leaves the users file as the only reason to fail.
  dir.write("users.toml", "[[user]\n");
  EXPECT_EQ(expect_fatal(dir).rfind("failed to load users.toml: ", 0), 0u);
  EXPECT_EQ(dir.read("users.toml"), "[[user]\n");
}

TEST(Startup, InvalidConfigurationsEndStartupWithStatusOne) {
  struct Case {
    std::string config;
    std::string error_part;
  };
  // The numbers lie just outside what a port can be, above 65535 or below 0. In the fourth case
  // \xc3 opens a two-byte UTF-8 sequence that \x28 cannot continue, so the text is not valid
  // UTF-8.
  const Case cases[] = {
      {"host = \"127.0.0.1\"\n", "failed to load config.toml: missing field `port`"},
      {"host = \"127.0.0.1\"\nport = 70000\n",
       "failed to load config.toml: invalid value: integer `70000`"},
      {"host = \"127.0.0.1\"\nport = -1\n",
       "failed to load config.toml: invalid value: integer `-1`"},
      {"host = \"\xc3\x28\"\nport = 1\n", "failed to load config.toml: TOML parse error"},
      {"not toml at all", "failed to load config.toml: TOML parse error"},
      {"host = \"127.0.0.1\"\nport = 1\noperator_log = \"yes\"\n",
       "failed to load config.toml: invalid type: string, expected a boolean for key "
       "`operator_log`"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("config.toml", c.config);
    std::string err = expect_fatal(dir);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(err.rfind(c.error_part, 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    // Together with the check above, this means the error is exactly one line, with its only
    // newline at the end.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The file is not replaced, and nothing else is created.
    EXPECT_EQ(dir.read("config.toml"), c.config);
    // The absence of users.toml shows that the configuration is checked before the administrator
    // is created.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.toml"});
  }
  // A config problem stops start-up before the users file is created.
}

// The operator log is opt-in: by default the console carries only its fixed
// lines; with `operator_log = true` the events follow them on standard error.
TEST(Startup, OperatorLogOnlyWhenTheConfigAsksForIt) {
  // Both rounds send the same request, so the setting alone accounts for the difference on
  // standard error.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    TempDir dir;
    const std::string config =
        std::string("host = \"127.0.0.1\"\nport = 0\n") + (on ? "operator_log = true\n" : "");
    dir.write("config.toml", config);
    auto process = start_server(dir);
    auto line = process->wait_for_stdout_line("Listening on http://", 20s);
    ASSERT_TRUE(line) << process->err();
    std::smatch key;
    const std::string out = process->out();
    // Adding a user takes the administrator's key, which the server shows only in the output of
    // this first start.
    ASSERT_TRUE(
        std::regex_search(out, key, std::regex("API key \\(shown once\\): ([A-Za-z0-9]{40})")));
    const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));

    H1Client client(port);
    // 8 characters and 32 more make 40 letters, the same length as the keys the server generates.
    const std::string carol = "CarolKey" + std::string(32, 'c');
    auto added = client.request(ClientRequest(
        "POST", "/api/add_user", R"({"username":"carol","api_key":")" + carol + R"(","uuids":[]})",
        {{"Authorization", "Bearer " + key[1].str()}, {"Content-Type", "application/json"}}));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->status, 200u);
    // The event is written before the answer; a killed process has said all.
    process->kill();
    if (on) {
      // Looks for the event's text anywhere in the output, so whatever precedes it on the line is
      // not fixed here.
      EXPECT_NE(process->err().find(" user-added by=admin user=carol"), std::string::npos)
          << process->err();
    } else {
      EXPECT_EQ(process->err(), "");
    }
    EXPECT_EQ(dir.read("config.toml"), config);
  }
}

TEST(Startup, ConfigThatIsADirectoryIsFatal) {
  TempDir dir;
  // The name exists but cannot be read as a file, so start-up must fail and not treat the
  // configuration as missing and write a default.
  std::filesystem::create_directory(dir / "config.toml");
  EXPECT_EQ(expect_fatal(dir).rfind("failed to load config.toml: ", 0), 0u);
}

TEST(Startup, PortZeroPrintsTheChosenPortAndExtraKeysAreIgnored) {
  TempDir dir;
  // The unknown key comes first and the known ones in reverse order, so neither may matter.
  auto started = start_with_config(dir, "extra = \"ignored\"\nport = 0\nhost = \"127.0.0.1\"\n");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(started.line, m, std::regex(R"(Listening on http://127\.0\.0\.1:(\d+))")))
      << started.line;
  EXPECT_NE(std::stoi(m[1]), 0);
  EXPECT_EQ(started.process->err(), "");
}

TEST(Startup, WarnsOnlyForNonLoopbackAddresses) {
  struct Case {
    std::string host;
    std::string shown;  // address part of the listen line
    bool warns;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"127.0.0.2", "127.0.0.2", false},
      {"::1", "[::1]", false},
      {"localhost", "", false},  // resolves to a loopback address first
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto started = start_with_config(dir, "host = \"" + c.host + "\"\nport = 0\n");
    ASSERT_FALSE(started.line.empty()) << c.host;
    auto address = started.line.substr(std::string("Listening on http://").size());
    if (!c.shown.empty()) {
      EXPECT_EQ(address.rfind(c.shown + ":", 0), 0u) << started.line;
    }
    // The warning comes before the listen line, so it is already there.
    const std::string& err = started.process->err();
    if (c.warns) {
      EXPECT_EQ(
          err,
          std::string(warning_prefix) + address +
              "; expose this service only through a trusted TLS reverse proxy or NetBird ACL\n");
    } else {
      EXPECT_EQ(err, "") << c.host;
    }
  }
}

TEST(Startup, UnresolvableHostAndPortInUseAreFatal) {
  TempDir dir;
  // The .invalid domain is reserved and never resolves. Only the prefix is compared, as the
  // lookup's own wording can differ between systems.
  dir.write("config.toml", "host = \"no-such-host.invalid\"\nport = 0\n");
  EXPECT_EQ(expect_fatal(dir).rfind("server failed: ", 0), 0u);

  // Takes a port chosen by the kernel and keeps listening on it, so that the server's own bind to
  // that port fails; the socket is closed only after the check.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // A directory of its own keeps this start apart from any files the previous one left.
  TempDir busy;
  busy.write("config.toml",
             "host = \"127.0.0.1\"\nport = " + std::to_string(ntohs(addr.sin_port)) + "\n");
  EXPECT_EQ(expect_fatal(busy), "server failed: Address already in use\n");
  ::close(fd);
}

TEST(Startup, InvalidAccountCacheIsFatal) {
  TempDir dir;
  dir.write("config.toml", "host = \"127.0.0.1\"\nport = 0\n");
  // The text breaks off inside the first record; the check below makes sure that the damaged file
  // is kept and not replaced by an empty cache.
  dir.write("accounts_cache.json", "[{");
  EXPECT_EQ(expect_fatal(dir).rfind("server failed: ", 0), 0u);
  EXPECT_EQ(dir.read("accounts_cache.json"), "[{");
  // A broken cache still holds tokens: the line says where and what, never a value.
  for (const std::string cache :
       {R"([{"cache_key":"tok-abc123" "msa":{}}])",
        R"([{"cache_key":"k","msa":{"expires_at":"tok-abc123","data":{}}}])",
        R"([{"cache_key":"k","msa":{"expires_at":1,"data":{"access_token":"tok-abc123",)"}) {
    // The token stands in turn before a missing comma, in place of a number, and just before the
    // text ends, three places where a parser's message could quote it.
    dir.write("accounts_cache.json", cache);
    const std::string line = expect_fatal(dir);
    EXPECT_EQ(line.rfind("server failed: ", 0), 0u) << line;
    EXPECT_EQ(line.find("tok-abc123"), std::string::npos) << line;
    // Also catches a message that quotes only a piece of the token, such as "abc123", which the
    // search for the full value would miss.
    EXPECT_EQ(line.find("abc"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace varnhold
