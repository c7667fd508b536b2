// The activity record with the real binary: off without the key (no file, no
// route, the same console), on with it (an owner-only file that outlives a
// SIGKILL), a damaged file at start moved aside with a line in the operator
// log, and a file the server may not write: logins and the API go on, and
// the failures are counted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClientRequest;
using test::H1Client;
using test::Process;
using test::TempDir;

// A running server with its port and first administrator's key.
struct RecordServer {
  std::unique_ptr<Process> process;
  // Stays 0 when the server never printed its address, which a caller can check before connecting.
  std::uint16_t port = 0;
};

// The checks here are EXPECT because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one. A failed start marks the test failed and still returns,
// with port 0.
RecordServer start_record_server(const TempDir& dir,
                                 const fs::path& program = VARNHOLD_SERVER_BINARY,
                                 std::vector<std::string> args = {}) {
  RecordServer started;
  started.process = std::make_unique<Process>(program, std::move(args), dir.path());
  auto line = started.process->wait_for_stdout_line("Listening on http://", 20s);
  EXPECT_TRUE(line) << "stdout: " << started.process->out()
                    << "\nstderr: " << started.process->err();
  if (line)
    started.port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  return started;
}

// Gives an empty string, with the test marked failed, when the output holds no key of exactly this
// form.
std::string first_key(const Process& process) {
  std::smatch key;
  // A named copy, since the match holds iterators into the string it searched.
  const std::string out = process.out();
  EXPECT_TRUE(
      std::regex_search(out, key, std::regex("API key \\(shown once\\): ([A-Za-z0-9]{40})")));
  // Entry 0 is the whole match and entry 1 the key itself; without a match the size is 0.
  return key.size() > 1 ? key[1].str() : std::string();
}

// The key is pasted into the JSON unescaped, so it must hold no quotes or backslashes. For the key
// abc the body is {"api_key":"abc"}.
test::ClientResponse login(H1Client& client, const std::string& key) {
  auto answer =
      client.request(ClientRequest("POST", "/api/login", R"({"api_key":")" + key + R"("})",
                                   {{"Content-Type", "application/json"}}));
  EXPECT_TRUE(answer) << answer.error().message;
  return answer ? *answer : test::ClientResponse{};
}

// A failed request or a status other than 200 marks the test failed at once, even inside a polling
// loop whose later round would succeed.
nlohmann::json activity(H1Client& client, const std::string& key) {
  auto answer = client.request(
      ClientRequest("GET", "/api/activity", "", {{"Authorization", "Bearer " + key}}));
  EXPECT_TRUE(answer) << answer.error().message;
  if (!answer) return {};
  EXPECT_EQ(answer->status, 200u) << answer->body;
  return answer->status == 200 ? nlohmann::json::parse(answer->body) : nlohmann::json{};
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
// 0600. A missing file gives 0, which cannot pass for 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ActivityStartup, WithoutTheKeyThereIsNoRecord) {
  TempDir dir;
  dir.write("config.toml", "host = \"127.0.0.1\"\nport = 0\n");
  RecordServer server = start_record_server(dir);
  const std::string key = first_key(*server.process);
  H1Client client(server.port);
  // A login is what the record would hold, so there is something to write if recording were on by
  // mistake.
  EXPECT_EQ(login(client, key).status, 200u);
  auto answer = client.request(
      ClientRequest("GET", "/api/activity", "", {{"Authorization", "Bearer " + key}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);
  server.process->kill();
  EXPECT_EQ(server.process->err(), "");
  // Searching anywhere in the name also catches companions such as a "-wal" file.
  for (const std::string& name : dir.entries()) {
    EXPECT_EQ(name.find("activity"), std::string::npos) << name;
  }
}

TEST(ActivityStartup, TheRecordOutlivesASigkill) {
  TempDir dir;
  dir.write("config.toml", "host = \"127.0.0.1\"\nport = 0\nactivity = true\n");
  // Declared outside the block because the second run is asked with the key that the first one
  // printed.
  std::string key;
  {
    RecordServer server = start_record_server(dir);
    key = first_key(*server.process);
    H1Client client(server.port);
    ASSERT_EQ(login(client, key).status, 200u);
    // Committed once the API no longer marks it as waiting.
    ASSERT_TRUE(test::eventually([&] {
      // Exactly one event: the polling requests themselves must not be recorded, or the count
      // would pass 1 and the wait would never succeed.
      const auto page = activity(client, key);
      return page["events"].size() == 1 && !page["events"][0].contains("committed");
    }));
    server.process->kill();  // SIGKILL
    EXPECT_EQ(server.process->err(), "");
  }
  EXPECT_EQ(mode_of(dir / "activity.sqlite3"), 0600u);
  RecordServer again = start_record_server(dir);
  H1Client client(again.port);
  // Nobody logs in during this run, so the one event can only come from the file.
  const auto page = activity(client, key);
  ASSERT_EQ(page["events"].size(), 1u) << page.dump();
  EXPECT_EQ(page["events"][0]["kind"], "login");
  EXPECT_EQ(page["events"][0]["user"], "admin");
  again.process->kill();
}

TEST(ActivityStartup, ADamagedFileIsMovedAsideAndANewOneMade) {
  TempDir dir;
  dir.write("config.toml",
            "host = \"127.0.0.1\"\nport = 0\noperator_log = true\nactivity = true\n");
  // 22 characters 300 times, 6600 bytes, without the header that an SQLite file starts with.
  std::string garbage;
  for (int i = 0; i < 300; ++i) garbage += "not a database at all ";
  dir.write("activity.sqlite3", garbage);
  // SQLite finds a log by the database's name, so this one has to move too, or it would lie beside
  // the new database.
  dir.write("activity.sqlite3-wal", "a wal of nothing");
  RecordServer server = start_record_server(dir);
  const std::string key = first_key(*server.process);
  H1Client client(server.port);
  ASSERT_EQ(login(client, key).status, 200u);
  // Committed: the writer has opened (and so first made) the new file.
  ASSERT_TRUE(test::eventually([&] {
    const auto page = activity(client, key);
    return page["events"].size() == 1 && !page["events"][0].contains("committed");
  }));
  server.process->kill();

  std::string aside;
  // The moved companions share the prefix, so they are skipped to leave the name of the database
  // itself.
  for (const std::string& name : dir.entries()) {
    if (name.starts_with("activity.sqlite3.corrupt-") && !name.ends_with("-wal") &&
        !name.ends_with("-shm")) {
      aside = name;
    }
  }
  ASSERT_FALSE(aside.empty()) << ::testing::PrintToString(dir.entries());
  EXPECT_EQ(dir.read(aside), garbage);
  EXPECT_EQ(dir.read(aside + "-wal"), "a wal of nothing");
  const std::string err = server.process->err();
  // Ties the log line to the file found on disk; the wording after "reason=" is left open.
  EXPECT_NE(err.find("Z activity-recreated moved_to=" + aside + " reason="), std::string::npos)
      << err;
}

// A file the server may not write, as a user that does not own it (root can
// write any file, so the server then runs as nobody).
TEST(ActivityStartup, AReadOnlyFileCostsEventsNotService) {
  TempDir dir;
  dir.write("config.toml",
            "host = \"127.0.0.1\"\nport = 0\nactivity = true\nmetrics_listen = \"127.0.0.1:0\"\n");
  // The failed writes as the metrics count them.
  auto scraped_failures = [](Process& process) {
    auto line = process.wait_for_stdout_line("Metrics on http://", 5s);
    EXPECT_TRUE(line) << process.out();
    if (!line) return -1.0;
    const std::string address = line->substr(0, line->size() - std::string("/metrics").size());
    H1Client scraper(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    auto answer = scraper.request(test::get("/metrics"));
    EXPECT_TRUE(answer);
    if (!answer) return -1.0;
    // The newline ties the name to the start of a line, so "# HELP" and "# TYPE" lines that
    // mention it do not match; the space ends the name before the value.
    const std::string name = "\nvarnhold_activity_write_failures_total ";
    const std::size_t at = answer->body.find(name);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? -1.0 : std::stod(answer->body.substr(at + name.size()));
  };
  std::string key;
  {
    // The first run makes the database and the key while everything is still writable.
    RecordServer first = start_record_server(dir);
    key = first_key(*first.process);
    H1Client client(first.port);
    ASSERT_EQ(login(client, key).status, 200u);
    ASSERT_TRUE(test::eventually([&] {
      const auto page = activity(client, key);
      return page["events"].size() == 1 && !page["events"][0].contains("committed");
    }));
    EXPECT_EQ(scraped_failures(*first.process), 0);
    first.process->kill();
  }
  ASSERT_TRUE(fs::exists(dir / "activity.sqlite3"));
  // Every file becomes 0444, the database's companions and the configuration included.
  for (const std::string& name : dir.entries()) {
    fs::permissions(dir / name,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  // 0755 lets another user enter and read the directory but create or rename nothing in it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  RecordServer server;
  TempDir bin;  // outlives the server run from it
  if (::geteuid() == 0) {
    const fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
    // A copy nobody may run: the checkout may be in a directory only root
    // can enter.
    const fs::path binary = bin / "varnhold-server";
    fs::copy_file(VARNHOLD_SERVER_BINARY, binary);
    fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    // Clearing the groups drops access root's supplementary groups could still give. "--" ends
    // setpriv's own options; setpriv then becomes the server by exec, so killing the process
    // reaches the server itself.
    server = start_record_server(
        dir, setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--", binary.string()});
  } else {
    server = start_record_server(dir);
  }
  ASSERT_NE(server.port, 0);
  H1Client client(server.port);
  EXPECT_EQ(login(client, key).status, 200u);
  // 9 + 31 = 40 characters, the length of a real key, so only its value is wrong.
  EXPECT_EQ(login(client, "NoSuchKey" + std::string(31, 'x')).status, 401u);
  nlohmann::json page;
  // The page is kept outside the lambda so that the checks below look at the very answer that
  // ended the wait.
  ASSERT_TRUE(test::eventually([&] {
    page = activity(client, key);
    return page["record"]["write_failures"].get<int>() > 0;
  })) << page.dump();
  EXPECT_EQ(page["record"]["writable"], false);
  EXPECT_TRUE(page["record"].contains("last_error"));
  // The metrics are read after the page and more writes may have failed in between, hence "at
  // least" and not "equal".
  EXPECT_GE(scraped_failures(*server.process), page["record"]["write_failures"].get<double>());
  // The new events are still there to read, from memory.
  EXPECT_GE(page["events"].size(), 2u) << page.dump();
  server.process->kill();
  // The operator log is not switched on in this configuration, and failed writes must not reach
  // the error output by themselves.
  EXPECT_EQ(server.process->err(), "");
}

}  // namespace
}  // namespace varnhold
