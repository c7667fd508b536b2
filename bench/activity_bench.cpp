// activity_bench [EVENTS]: the cost of reading the activity record. Fills a
// fresh record with EVENTS events (default 1,000,000: 20 users, 50 accounts,
// every kind, spread over 90 days), then times pages of 100 events, newest
// first, for the queries the API serves: straight from the record
// (ActivityRecord::query, the work of one request on the blocking pool) and
// through the whole server (GET /api/activity over HTTP/1.1 on loopback,
// JSON included). Each case runs 200 times; the median and the 99th
// percentile are printed in milliseconds. Bounded: at most 5,000,000 events,
// and each case stops after 20 seconds.
//
//   scripts/build bench activity_bench && build/bench/bench/activity_bench
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "activity/activity_record.hpp"
#include "activity/record_file.hpp"
#include "activity/sqlite.hpp"
#include "app/activity_handler.hpp"
#include "app/routes.hpp"
#include "support/harness.hpp"
#include "support/run_async.hpp"
#include "support/state_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace varnhold;
using Clock = std::chrono::steady_clock;

constexpr int runs = 200;
constexpr auto case_limit = std::chrono::seconds(20);
constexpr std::int64_t start_ms = 1'740'000'000'000;  // 2025-02-19
constexpr std::int64_t span_ms = 90LL * 86'400'000;
const std::string admin_key = "BenchAdmin" + std::string(30, 'a');
const std::string user_key = "BenchUser7" + std::string(30, 'u');

std::string account_of(int n) {
  return fmt::format("{:032x}", 0xacc0000 + n);
}

// Writes `count` events in one transaction per 50,000, as the writer would
// store them (the same schema, the same insert).
void fill(const std::filesystem::path& path, std::int64_t count) {
  auto opened = activity::open_record_file(path, start_ms);
  if (!opened) throw std::runtime_error(opened.error().message);
  sqlite::Database& db = opened->db;
  auto insert = db.prepare(
      "INSERT INTO events (id, time_ms, kind, user, account_uuid, account_name, "
      "client_address, server_id, outcome, reason, duration_ms, join_id, request) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) throw std::runtime_error(insert.error().message);
  std::mt19937_64 random(42);
  for (std::int64_t i = 0; i < count; ++i) {
    if (i % 50'000 == 0) {
      if (i > 0 && !db.exec("COMMIT")) throw std::runtime_error("commit");
      if (!db.exec("BEGIN")) throw std::runtime_error("begin");
    }
    const std::uint64_t r = random();
    // Mostly joins, as a bot farm's record would be.
    const int roll = static_cast<int>(r % 100);
    EventKind kind = roll < 70   ? EventKind::join
                     : roll < 80 ? EventKind::token_renewed
                     : roll < 88 ? EventKind::login
                                 : static_cast<EventKind>((r >> 8) % event_kind_count);
    const int user = static_cast<int>((r >> 16) % 20);
    const int account = static_cast<int>((r >> 24) % 50);
    const std::int64_t time_ms = start_ms + i * span_ms / count;
    insert->bind(1, i + 1);
    insert->bind(2, time_ms);
    insert->bind(3, event_kind_name(kind));
    insert->bind(4, std::string_view(fmt::format("user{}", user)));
    insert->bind(5, std::string_view(account_of(account)));
    insert->bind(6, std::string_view(fmt::format("Player{}", account)));
    insert->bind(7, std::string_view(fmt::format("198.51.100.{}", user)));
    insert->bind(8, std::string_view(fmt::format("-{:x}", r >> 20)));
    insert->bind(9, std::string_view(kind == EventKind::join ? "VARNHOLD/1 OK" : ""));
    insert->bind_text_or_null(10,
                              roll % 17 == 0 ? "HTTP/1.1 403 Forbidden: {\"error\":\"x\"}" : "");
    insert->bind(11, static_cast<std::int64_t>(r % 900));
    insert->bind(12, std::string_view(fmt::format("J{:019}", i)));
    insert->bind_text_or_null(13, kind == EventKind::token_renewed ? "join" : "");
    if (auto done = insert->run(); !done) throw std::runtime_error(done.error().message);
    insert->reset();
  }
  if (!db.exec("COMMIT")) throw std::runtime_error("commit");
}

struct Case {
  std::string name;
  ActivityQuery query;
  std::string target;  // the same query as the API takes it
};

void report(const std::string& name, std::vector<double>& ms, std::size_t events) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  fmt::print("  {:<44} {:>4} events  median {:6.3f} ms  p99 {:6.3f} ms\n", name, events, median,
             p99);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t count =
      std::clamp<std::int64_t>(argc > 1 ? std::atoll(argv[1]) : 1'000'000, 1000, 5'000'000);
  test::TempDir dir;
  const auto path = dir / "activity.sqlite3";
  auto filling = Clock::now();
  fill(path, count);
  fmt::print("filled {} events in {:.1f} s, file {:.1f} MiB\n", count,
             std::chrono::duration<double>(Clock::now() - filling).count(),
             static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));

  // The writer opens and checks the file on its own thread; one event
  // committed says it is done (and how long a start with this file takes).
  const auto opening = Clock::now();
  auto record = std::make_shared<ActivityRecord>(ActivityOptions{
      .path = path, .retention_days = 36500, .max_bytes = std::uint64_t{1} << 40, .clock = [] {
        return start_ms + span_ms;
      }});
  record->record(Event{.kind = EventKind::login, .time_ms = start_ms + span_ms, .user = "bench"});
  if (!record->wait_idle(std::chrono::minutes(5)))
    throw std::runtime_error("the record did not open");
  fmt::print("opened, checked and wrote a first event in {:.2f} s\n",
             std::chrono::duration<double>(Clock::now() - opening).count());
  ActivityViewer admin{.admin = true, .username = "admin"};
  ActivityViewer user7{.admin = false,
                       .username = "user7",
                       .uuids = {account_of(3), account_of(17), account_of(31)}};
  auto make = [](ActivityViewer viewer, std::function<void(ActivityQuery&)> set) {
    ActivityQuery query;
    query.limit = 100;
    query.viewer = std::move(viewer);
    if (set) set(query);
    return query;
  };
  const std::int64_t middle = start_ms + span_ms / 2;
  const std::vector<Case> cases = {
      {"admin, newest", make(admin, {}), "?limit=100"},
      {"admin, kind=join", make(admin, [](auto& q) { q.kinds = {EventKind::join}; }),
       "?limit=100&kind=join"},
      {"admin, kind=logout (rare)", make(admin, [](auto& q) { q.kinds = {EventKind::logout}; }),
       "?limit=100&kind=logout"},
      {"admin, kind=join,login-failed",
       make(admin,
            [](auto& q) {
              q.kinds = {EventKind::join, EventKind::login_failed};
            }),
       "?limit=100&kind=join,login-failed"},
      {"admin, user=user7", make(admin, [](auto& q) { q.user = "user7"; }),
       "?limit=100&user=user7"},
      {"admin, account", make(admin, [&](auto& q) { q.account_uuid = account_of(13); }),
       "?limit=100&account=" + account_of(13)},
      {"admin, one day in the middle",
       make(admin,
            [&](auto& q) {
              q.since_ms = middle;
              q.until_ms = middle + 86'400'000;
            }),
       "?limit=100&since=2025-04-05T12:00:00Z&until=2025-04-06T12:00:00Z"},
      {"admin, page from a cursor in the middle",
       make(admin,
            [&](auto& q) {
              q.after = ActivityCursor{middle, count / 2};
            }),
       fmt::format("?limit=100&cursor={}-{}", middle, count / 2)},
      {"admin, join_id",
       make(admin, [&](auto& q) { q.join_id = fmt::format("J{:019}", count / 3); }),
       fmt::format("?limit=100&join_id=J{:019}", count / 3)},
      {"user7 (own + 3 accounts), newest", make(user7, {}), "?limit=100"},
      {"user7, kind=join", make(user7, [](auto& q) { q.kinds = {EventKind::join}; }),
       "?limit=100&kind=join"},
      {"user7, kind=logout (rare)", make(user7, [](auto& q) { q.kinds = {EventKind::logout}; }),
       "?limit=100&kind=logout"},
  };

  fmt::print("ActivityRecord::query, {} runs each:\n", runs);
  for (const Case& c : cases) {
    std::vector<double> ms;
    std::size_t events = 0;
    const auto started = Clock::now();
    for (int i = 0; i < runs && Clock::now() - started < case_limit; ++i) {
      const auto t0 = Clock::now();
      auto page = record->query(c.query);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!page) throw std::runtime_error(page.error().message);
      events = page->events.size();
    }
    report(c.name, ms, events);
  }

  // The whole server: authentication, parameters, the query on the blocking
  // pool, JSON, HTTP/1.1 on loopback.
  dir.write("users.toml", test::users_toml({{"admin", admin_key, {}, true},
                                            {"user7", user_key, user7.uuids, false}}));
  dir.write("accounts_cache.json", "[]");
  auto users = test::run_async(UsersStore::load(dir / "users.toml"));
  auto accounts = test::run_async(AccountsStore::load(dir / "accounts_cache.json"));
  if (!users || !accounts) throw std::runtime_error("state files");
  AppState state{.users = std::move(*users), .accounts = std::move(*accounts)};
  wire_events(state, record);
  test::TestServer server(build_routes(state));
  test::H1Client client(server.port());
  fmt::print("GET /api/activity over HTTP/1.1, {} runs each:\n", runs);
  for (const Case& c : cases) {
    const std::string& key = c.query.viewer.admin ? admin_key : user_key;
    std::vector<double> ms;
    std::size_t bytes = 0;
    const auto started = Clock::now();
    for (int i = 0; i < runs && Clock::now() - started < case_limit; ++i) {
      const auto t0 = Clock::now();
      auto response = client.request(test::ClientRequest("GET", "/api/activity" + c.target, "",
                                                         {{"Authorization", "Bearer " + key}}));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!response || response->status != 200) {
        throw std::runtime_error(c.name + ": " + (response ? response->body : "no answer"));
      }
      bytes = response->body.size();
    }
    report(c.name + fmt::format(" ({} KiB)", bytes / 1024), ms, runs);
  }
  return 0;
}
