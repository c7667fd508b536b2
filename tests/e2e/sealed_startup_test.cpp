// The real server binary with `seal_key_file`: start-up refuses bad key files
// and files it cannot open with fixed lines, seals a clear account cache on
// its first start, reads it on later ones, rotates and unseals it on request,
// and a start killed while sealing leaves a file the next start reads.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/seal.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::TempDir;

// The server's working directory (the state directory) and, beside it, a
// directory for the keys: a key never lives among the state files.
struct StateAndKeys {
  TempDir state;
  TempDir keys;

  fs::path key(const std::string& name) const { return keys / name; }

  // A key file of `size` bytes derived from `seed`, with mode `mode`.
  SealKey::Bytes write_key(const std::string& name, std::uint8_t seed, mode_t mode = 0600,
                           std::size_t size = 32) const {
    SealKey::Bytes bytes;
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed * 31 + i * 7);
    for (std::size_t i = 0; i < 32 && i < size; ++i) bytes[i] = static_cast<std::uint8_t>(text[i]);
    keys.write(name, text);
    ::chmod(key(name).c_str(), mode);
    return bytes;
  }

  void configure(const std::string& extra) const {
    state.write("config.toml", "host = \"127.0.0.1\"\nport = 0\n" + extra);
  }
  std::string key_line(const std::string& name) const {
    return fmt::format("seal_key_file = \"{}\"\n", key(name).string());
  }
  std::string previous_line(const std::string& name) const {
    return fmt::format("seal_previous_key_file = \"{}\"\n", key(name).string());
  }

  std::unique_ptr<Process> start() const {
    return std::make_unique<Process>(VARNHOLD_SERVER_BINARY, std::vector<std::string>{},
                                     state.path());
  }
  // Starts, waits for the listen line, stops. Returns standard error.
  std::string start_and_stop() const {
    auto process = start();
    EXPECT_TRUE(process->wait_for_stdout_line("Listening on http://", 20s))
        << "stdout: " << process->out() << "\nstderr: " << process->err();
    process->kill();
    return process->err();
  }
  // Runs a start that must fail; returns standard error.
  std::string fatal() const {
    auto process = start();
    auto status = process->wait_exit(20s);
    EXPECT_EQ(status, 1) << "stdout: " << process->out() << "\nstderr: " << process->err();
    EXPECT_EQ(process->out().find("Listening on"), std::string::npos);
    return process->err();
  }
};

struct Account {
  std::string uuid;  // canonical
  std::string cache_key;
  std::string tag;  // distinguishes its tokens
};

std::string hyphenated(const std::string& u) {
  return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) +
         "-" + u.substr(20);
}

// The four tokens of an account, in file order, with their field paths.
std::vector<std::pair<std::string, std::string>> tokens_of(const Account& a) {
  return {{"msa.data.access_token", "MsaAccess" + a.tag},
          {"msa.data.refresh_token", "MsaRefresh" + a.tag},
          {"xbl.data.token", "XblToken" + a.tag},
          {"mca.data.access_token", "McaAccess" + a.tag}};
}

// One record exactly as the server writes it (compact, fixed key order).
std::string record_json(const Account& a) {
  auto t = tokens_of(a);
  return fmt::format(
      R"({{"cache_key":"{}","msa":{{"expires_at":4102444800,"data":{{"token_type":"bearer",)"
      R"("expires_in":3600,"scope":"s","access_token":"{}","refresh_token":"{}","user_id":"u"}}}},)"
      R"("xbl":{{"expires_at":4102444800,"data":{{"token":"{}","user_hash":"uhs{}"}}}},)"
      R"("mca":{{"expires_at":4102444800,"data":{{"username":"mc","roles":[],"access_token":"{}",)"
      R"("token_type":"Bearer","expires_in":86400}}}},"profile":{{"id":"{}","name":"Name{}",)"
      R"("skins":[],"capes":[]}}}})",
      a.cache_key, t[0].second, t[1].second, t[2].second, a.tag, t[3].second, hyphenated(a.uuid),
      a.tag);
}

std::string cache_json(const std::vector<Account>& accounts) {
  std::string out = "[";
  for (const Account& a : accounts) out += (out.size() > 1 ? "," : "") + record_json(a);
  return out + "]";
}

const std::vector<Account> two_accounts = {
    {"0123456789abcdef0123456789abcdef", "CacheKeyOne", "One"},
    {"fedcba9876543210fedcba9876543210", "CacheKeyTwo", "Two"},
};

const json::Json* field_at(const json::Json& record, const std::string& path) {
  const json::Json* at = &record;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t dot = std::min(path.find('.', from), path.size());
    at = &at->at(path.substr(from, dot - from));
    from = dot + 1;
  }
  return at;
}

// `text` is `accounts` with every token sealed under `key` for its place,
// everything else as written, and no token in clear.
void expect_sealed(const std::string& text, const std::vector<Account>& accounts,
                   const SealKey::Bytes& key) {
  // Every token starts with one of these, so none is in clear when none occurs.
  for (const char* head : {"MsaAccess", "MsaRefresh", "XblToken", "McaAccess"}) {
    EXPECT_EQ(text.find(head), std::string::npos) << head << "... in clear";
  }
  const json::Json list = json::Json::parse(text);
  ASSERT_EQ(list.size(), accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const Account& a = accounts[i];
    const json::Json& record = list[i];
    EXPECT_EQ(record.at("cache_key"), a.cache_key);
    EXPECT_EQ(record.at("profile").at("id"), hyphenated(a.uuid));
    EXPECT_EQ(record.at("profile").at("name"), "Name" + a.tag);
    EXPECT_EQ(record.at("mca").at("expires_at"), 4102444800u);
    EXPECT_EQ(record.at("xbl").at("data").at("user_hash"), "uhs" + a.tag);
    for (const auto& [path, token] : tokens_of(a)) {
      const std::string sealed = field_at(record, path)->get<std::string>();
      EXPECT_TRUE(sealed.starts_with("vh1:")) << sealed;
      // The documented context: field path NUL account UUID NUL cache_key.
      const std::string context = path + '\0' + a.uuid + '\0' + a.cache_key;
      EXPECT_EQ(unseal(SealKey(key), sealed, context), token) << path;
    }
  }
}

TEST(SealedStartup, KeyFilesThatAreRefusedStopStartupWithTheirLine) {
  struct Case {
    const char* name;
    mode_t mode;
    std::size_t size;
    bool exists;
    std::string line;  // "KEY" stands for the key file's path
  };
  const Case cases[] = {
      {"readable by the group", 0640, 32, true,
       "server failed: seal key file KEY is readable by group or others (mode 0640); chmod 600 "
       "it\n"},
      {"readable by others", 0604, 32, true,
       "server failed: seal key file KEY is readable by group or others (mode 0604); chmod 600 "
       "it\n"},
      {"one byte short", 0600, 31, true,
       "server failed: seal key file KEY holds 31 bytes; a seal key is exactly 32 random bytes\n"},
      {"one byte more", 0600, 33, true,
       "server failed: seal key file KEY holds 33 bytes; a seal key is exactly 32 random bytes\n"},
      {"missing", 0600, 32, false,
       "server failed: cannot read seal key file KEY: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateAndKeys setup;
    if (c.exists) setup.write_key("seal.key", 1, c.mode, c.size);
    setup.configure(setup.key_line("seal.key"));
    const std::string cache = cache_json(two_accounts);
    setup.state.write("accounts_cache.json", cache);
    std::string expected = c.line;
    expected.replace(expected.find("KEY"), 3, setup.key("seal.key").string());
    EXPECT_EQ(setup.fatal(), expected);
    EXPECT_EQ(setup.state.read("accounts_cache.json"), cache);
    EXPECT_EQ(setup.state.entries(),
              (std::vector<std::string>{"accounts_cache.json", "config.toml", "users.toml"}));
  }
  // The same key file refused even when there is no account cache yet.
  StateAndKeys setup;
  setup.write_key("seal.key", 1, 0644);
  setup.configure(setup.key_line("seal.key"));
  EXPECT_EQ(setup.fatal(), "server failed: seal key file " + setup.key("seal.key").string() +
                               " is readable by group or others (mode 0644); chmod 600 it\n");
  EXPECT_FALSE(fs::exists(setup.state / "accounts_cache.json"));
}

TEST(SealedStartup, SealsOnTheFirstStartThenNeedsTheKey) {
  StateAndKeys setup;
  const std::string clear = cache_json(two_accounts);
  setup.state.write("accounts_cache.json", clear);

  // Without the key nothing changes: the file is read and never written.
  setup.configure("");
  const auto written_before = fs::last_write_time(setup.state / "accounts_cache.json");
  EXPECT_EQ(setup.start_and_stop(), "");
  EXPECT_EQ(setup.state.read("accounts_cache.json"), clear);
  EXPECT_EQ(fs::last_write_time(setup.state / "accounts_cache.json"), written_before);

  // The first start with a key seals the file in place.
  const auto key = setup.write_key("seal.key", 1);
  setup.configure(setup.key_line("seal.key"));
  EXPECT_EQ(setup.start_and_stop(), "");
  const std::string sealed = setup.state.read("accounts_cache.json");
  expect_sealed(sealed, two_accounts, key);
  auto entries = setup.state.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.ends_with(".tmp"); }),
            0);

  // Later starts with the key read it and write nothing.
  EXPECT_EQ(setup.start_and_stop(), "");
  EXPECT_EQ(setup.state.read("accounts_cache.json"), sealed);

  // Without the key, or with another key: refused, the file untouched.
  setup.configure("");
  EXPECT_EQ(setup.fatal(),
            "server failed: accounts_cache.json holds sealed tokens, and config.toml sets no "
            "seal_key_file\n");
  EXPECT_EQ(setup.state.read("accounts_cache.json"), sealed);

  setup.write_key("other.key", 2);
  setup.configure(setup.key_line("other.key"));
  EXPECT_EQ(setup.fatal(),
            "server failed: accounts_cache.json: msa.data.access_token of account "
            "0123456789abcdef0123456789abcdef does not open with the seal key (a wrong key, or "
            "the file was altered)\n");
  EXPECT_EQ(setup.state.read("accounts_cache.json"), sealed);

  // A value moved to the other account: refused, untouched.
  json::Json swapped = json::Json::parse(sealed);
  std::swap(swapped[0]["mca"]["data"]["access_token"], swapped[1]["mca"]["data"]["access_token"]);
  const std::string altered = swapped.dump();
  setup.state.write("accounts_cache.json", altered);
  setup.configure(setup.key_line("seal.key"));
  EXPECT_EQ(setup.fatal(),
            "server failed: accounts_cache.json: mca.data.access_token of account "
            "0123456789abcdef0123456789abcdef does not open with the seal key (a wrong key, or "
            "the file was altered)\n");
  EXPECT_EQ(setup.state.read("accounts_cache.json"), altered);
}

TEST(SealedStartup, RotatesToANewKeyAndReturnsToClearOnRequest) {
  StateAndKeys setup;
  const std::string clear = cache_json(two_accounts);
  setup.state.write("accounts_cache.json", clear);
  const auto old_key = setup.write_key("old.key", 1);
  setup.configure(setup.key_line("old.key"));
  EXPECT_EQ(setup.start_and_stop(), "");
  expect_sealed(setup.state.read("accounts_cache.json"), two_accounts, old_key);

  // Rotation: the new key, the old one as the previous key; one start rewrites.
  const auto new_key = setup.write_key("new.key", 2);
  setup.configure(setup.key_line("new.key") + setup.previous_line("old.key"));
  EXPECT_EQ(setup.start_and_stop(), "");
  const std::string rotated = setup.state.read("accounts_cache.json");
  expect_sealed(rotated, two_accounts, new_key);
  // The old key is no longer needed, and no longer opens the file.
  setup.configure(setup.key_line("new.key"));
  EXPECT_EQ(setup.start_and_stop(), "");
  EXPECT_EQ(setup.state.read("accounts_cache.json"), rotated);
  setup.configure(setup.key_line("old.key"));
  EXPECT_EQ(setup.fatal(),
            "server failed: accounts_cache.json: msa.data.access_token of account "
            "0123456789abcdef0123456789abcdef does not open with the seal key (a wrong key, or "
            "the file was altered)\n");

  // Back to clear: `unseal = true` with the key writes the clear file at start.
  setup.configure(setup.key_line("new.key") + "unseal = true\n");
  EXPECT_EQ(setup.start_and_stop(), "");
  EXPECT_EQ(setup.state.read("accounts_cache.json"), clear);
  // Then without any sealing setting, as before it was sealed.
  setup.configure("");
  EXPECT_EQ(setup.start_and_stop(), "");
  EXPECT_EQ(setup.state.read("accounts_cache.json"), clear);
}

TEST(SealedStartup, ConfigurationMistakesAreConfigErrors) {
  StateAndKeys setup;
  setup.write_key("old.key", 1);
  setup.configure(setup.previous_line("old.key"));
  EXPECT_EQ(setup.fatal(),
            "failed to load config.toml: `seal_previous_key_file` needs `seal_key_file`\n");
  setup.configure("unseal = true\n");
  EXPECT_EQ(setup.fatal(), "failed to load config.toml: `unseal` needs `seal_key_file`\n");
}

// SIGKILL while the first start seals a large cache, as soon as its temporary
// file appears (between the write and the rename): the file left is the
// untouched clear original, or the complete sealed one, and the next start
// reads it.
TEST(SealedStartup, StartKilledWhileSealingLeavesAReadableFile) {
  std::vector<Account> many;
  for (int i = 0; i < 4000; ++i) {
    many.push_back({fmt::format("{:032x}", 0xa000 + i), fmt::format("CacheKey{:05}", i),
                    fmt::format("N{:05}", i)});
  }
  const std::string clear = cache_json(many);
  int killed_with_temporary_file = 0;
  for (int attempt = 0; attempt < 6 && killed_with_temporary_file < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    StateAndKeys setup;
    setup.state.write("accounts_cache.json", clear);
    const auto key = setup.write_key("seal.key", 3);
    setup.configure(setup.key_line("seal.key"));

    auto process = setup.start();
    // Looked for often: the file lives only while the server writes it.
    const bool saw_temporary = test::eventually(
        [&] {
          for (const auto& entry : fs::directory_iterator(setup.state.path())) {
            if (entry.path().filename().string().ends_with(".tmp")) return true;
          }
          return false;
        },
        20s, 100us);
    process->kill();
    ASSERT_TRUE(saw_temporary) << process->err();

    bool temporary_left = false;
    for (const std::string& name : setup.state.entries()) {
      if (name.ends_with(".tmp")) temporary_left = true;
    }
    if (temporary_left) ++killed_with_temporary_file;
    const std::string left = setup.state.read("accounts_cache.json");
    if (left != clear) expect_sealed(left, many, key);

    // The next start reads what was left and ends sealed.
    auto next = setup.start();
    ASSERT_TRUE(next->wait_for_stdout_line("Listening on http://", 60s)) << next->err();
    next->kill();
    EXPECT_EQ(next->err(), "");
    expect_sealed(setup.state.read("accounts_cache.json"), many, key);
  }
  RecordProperty("killed_with_temporary_file", killed_with_temporary_file);
  // At least one kill landed between the creation of the temporary file and the rename.
  EXPECT_GE(killed_with_temporary_file, 1);
}

}  // namespace
}  // namespace varnhold
