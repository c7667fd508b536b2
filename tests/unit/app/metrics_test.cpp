// The metrics: every series there from the start at 0, each counter moving
// for its own happening and no other, sums over threads, and an exposition
// that Prometheus's own checker accepts whatever the events carried.
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/https_client.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {

using namespace std::chrono_literals;
using Series = std::map<std::string, double>;

// Every sample line of an exposition, by its name and labels.
Series parse_series(const std::string& text) {
  // Keys keep the labels exactly as written, so the tests must spell them in the order the
  // exposition does. Should a series appear twice, the later value wins.
  Series out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline is still read; at then moves past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space, because a label value may itself contain spaces.
    // `varnhold_joins_total{result="ok"} 1` becomes the key up to the closing brace and the value
    // 1. This relies on samples carrying no timestamp, which would otherwise be taken for the
    // value.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The series whose values differ between two scrapes, with the difference.
// Process metrics, which move by themselves, are left out.
Series moved(const Series& before, const Series& after) {
  Series out;
  for (const auto& [name, value] : after) {
    if (name.starts_with("process_")) continue;
    auto it = before.find(name);
    // A series that is new in the second scrape counts from 0, so it shows up if its value isn't
    // 0. One that has vanished goes unnoticed, since the loop walks over the second scrape alone.
    const double was = it == before.end() ? 0 : it->second;
    if (value != was) out[name] = value - was;
  }
  return out;
}

// Gives each test its own counters, so no count leaks from one case to the next. The position in
// the list is the route number passed to http_request: 0 is static, 1 is /api/session and 2 is
// /metrics.
Metrics with_routes() {
  Metrics metrics;
  metrics.set_routes({"static", "/api/session", "/metrics"});
  return metrics;
}

// Runs promtool's check of an exposition; its exit status and what it said.
std::pair<int, std::string> promtool_check(const std::string& exposition) {
  test::TempDir dir;
  const auto input = dir / "scrape.txt";
  const auto output = dir / "promtool.txt";
  // The temporary stream closes at the end of this statement, which flushes the text to disk
  // before promtool reads it.
  std::ofstream(input) << exposition;
  const std::string command =
      "promtool check metrics < " + input.string() + " > " + output.string() + " 2>&1";
  // The value is the raw status from system(), not a decoded exit code, so compare it with 0 and
  // nothing finer. If the shell can't find promtool, the status is nonzero as well and the test
  // fails.
  const int status = std::system(command.c_str());
  std::ifstream said(output);
  // Copied into a string while dir, which holds the file, is still in scope.
  std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  return {status, text};
}

TEST(Metrics, EveryLabelValueIsThereFromTheStartAtZero) {
  Metrics metrics = with_routes();
  // Nothing has been counted yet. A series that first appeared at its first event would have no
  // earlier 0 to compare with, and Prometheus's rate() and increase() would miss that first step.
  const Series series = parse_series(metrics.render());
  for (const char* name : {
           R"(varnhold_joins_total{result="ok"})",
           R"(varnhold_joins_total{result="handshake"})",
           R"(varnhold_joins_total{result="timeout"})",
           R"(varnhold_joins_total{result="write"})",
           R"(varnhold_joins_total{result="read"})",
           R"(varnhold_joins_total{result="status"})",
           R"(varnhold_joins_total{result="other"})",
           R"(varnhold_join_duration_seconds_count)",
           R"(varnhold_sign_ins_total{outcome="started"})",
           R"(varnhold_sign_ins_total{outcome="added"})",
           R"(varnhold_sign_ins_total{outcome="failed"})",
           R"(varnhold_sign_ins_total{outcome="expired"})",
           R"(varnhold_token_renewals_total{outcome="renewed"})",
           R"(varnhold_token_renewals_total{outcome="failed"})",
           R"(varnhold_logins_total{outcome="ok"})",
           R"(varnhold_logins_total{outcome="failed"})",
           R"(varnhold_refusals_total{cause="connection_cap"})",
           R"(varnhold_refusals_total{cause="body_budget"})",
           R"(varnhold_refusals_total{cause="header_budget"})",
           R"(varnhold_refusals_total{cause="origin"})",
           R"(varnhold_refusals_total{cause="sign_in_cap"})",
           R"(varnhold_refusals_total{cause="session_cap"})",
           R"(varnhold_refusals_total{cause="user_outbound_cap"})",
           R"(varnhold_refusals_total{cause="outbound_cap"})",
           R"(varnhold_outbound_requests_total{service="microsoft",outcome="ok"})",
           R"(varnhold_outbound_requests_total{service="xbox",outcome="http_error"})",
           R"(varnhold_outbound_requests_total{service="xsts",outcome="timeout"})",
           R"(varnhold_outbound_requests_total{service="minecraft",outcome="failed"})",
           R"(varnhold_outbound_request_duration_seconds_count{service="minecraft"})",
           R"(varnhold_http_requests_total{protocol="h1",route="/api/session",status="2xx"})",
           R"(varnhold_http_requests_total{protocol="h2",route="static",status="5xx"})",
           R"(varnhold_http_request_duration_seconds_bucket{route="/metrics",le="+Inf"})",
           R"(varnhold_connections_open)",
           R"(varnhold_tunnels_open)",
           R"(varnhold_body_budget_bytes)",
           R"(varnhold_activity_write_failures_total)",
       }) {
    auto it = series.find(name);
    // Must stop the test, since the next line dereferences the iterator.
    ASSERT_NE(it, series.end()) << name;
    EXPECT_EQ(it->second, 0) << name;
  }
  // These describe the running process and are not 0 at the start, so for the most part their
  // presence is what can be checked.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds", "process_max_fds"}) {
    EXPECT_TRUE(series.contains(name)) << name;
  }
  EXPECT_GT(series.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(series.at("process_open_fds"), 0);
  // The start is the clock's at creation: within a minute of now.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The value is in seconds since the epoch, like now; the minute of slack absorbs a slow run and
  // coarse clocks.
  EXPECT_NEAR(series.at("process_start_time_seconds"), now, 60);
}

// One event and its full effect: a series that moves without being listed in expected fails the
// case, so an empty list means that nothing may move.
struct EventCase {
  const char* what;
  Event event;
  Series expected;  // the series that move, by how much
};

TEST(Metrics, EachEventMovesItsOwnCountersAndNothingElse) {
  // Buckets are cumulative, so a duration counts in each one whose bound it doesn't exceed. 30 ms
  // is 0.03 s: past 0.025, it lands in 0.05 and all the larger ones, and adds 0.03 to the sum.
  // 20000 ms is 20 s, beyond the last finite bound of 10, and moves +Inf alone. The joins given no
  // duration move their result counter but leave the histogram untouched.
  const std::vector<EventCase> cases = {
      {"join ok",
       Event{.kind = EventKind::join, .outcome = "VARNHOLD/1 OK", .duration_ms = 30},
       {{R"(varnhold_joins_total{result="ok"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="0.05"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="0.1"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="0.25"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="0.5"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="1"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="2.5"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="5"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="10"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="+Inf"})", 1},
        {"varnhold_join_duration_seconds_count", 1},
        {"varnhold_join_duration_seconds_sum", 0.03}}},
      {"join refused by the session server",
       Event{.kind = EventKind::join, .outcome = "VARNHOLD/1 ERROR status", .duration_ms = 20000},
       {{R"(varnhold_joins_total{result="status"})", 1},
        {R"(varnhold_join_duration_seconds_bucket{le="+Inf"})", 1},
        {"varnhold_join_duration_seconds_count", 1},
        {"varnhold_join_duration_seconds_sum", 20}}},
      {"join timed out",
       Event{.kind = EventKind::join, .outcome = "VARNHOLD/1 ERROR timeout"},
       {{R"(varnhold_joins_total{result="timeout"})", 1}}},
      {"join with an unknown line",
       Event{.kind = EventKind::join, .outcome = "something else"},
       {{R"(varnhold_joins_total{result="other"})", 1}}},
      {"sign-in started",
       Event{.kind = EventKind::sign_in_started},
       {{R"(varnhold_sign_ins_total{outcome="started"})", 1}}},
      {"sign-in added",
       Event{.kind = EventKind::sign_in_added},
       {{R"(varnhold_sign_ins_total{outcome="added"})", 1}}},
      {"sign-in failed",
       Event{.kind = EventKind::sign_in_failed},
       {{R"(varnhold_sign_ins_total{outcome="failed"})", 1}}},
      {"sign-in expired",
       Event{.kind = EventKind::sign_in_expired},
       {{R"(varnhold_sign_ins_total{outcome="expired"})", 1}}},
      {"token renewed",
       Event{.kind = EventKind::token_renewed},
       {{R"(varnhold_token_renewals_total{outcome="renewed"})", 1}}},
      {"token renewal failed",
       Event{.kind = EventKind::token_renewal_failed},
       {{R"(varnhold_token_renewals_total{outcome="failed"})", 1}}},
      {"login", Event{.kind = EventKind::login}, {{R"(varnhold_logins_total{outcome="ok"})", 1}}},
      {"login failed",
       Event{.kind = EventKind::login_failed},
       {{R"(varnhold_logins_total{outcome="failed"})", 1}}},
      {"user added", Event{.kind = EventKind::user_added}, {}},
      {"user changed", Event{.kind = EventKind::user_changed}, {}},
      {"user removed", Event{.kind = EventKind::user_removed}, {}},
      {"account removed", Event{.kind = EventKind::account_removed}, {}},
      {"logout", Event{.kind = EventKind::logout}, {}},
  };
  for (const EventCase& c : cases) {
    Metrics metrics = with_routes();
    // Scraped before the event so that the comparison covers every series but the process ones,
    // not just those the case names.
    const Series before = parse_series(metrics.render());
    metrics.event(c.event);
    const Series changes = moved(before, parse_series(metrics.render()));
    // Equal sizes, together with each expected name being found below, mean that the two sets of
    // names are the same. The maps aren't compared directly because sums such as 0.03 are
    // floating-point values and need a tolerance.
    ASSERT_EQ(changes.size(), c.expected.size()) << c.what;
    for (const auto& [name, by] : c.expected) {
      ASSERT_TRUE(changes.contains(name)) << c.what << ": " << name;
      EXPECT_NEAR(changes.at(name), by, 1e-9) << c.what << ": " << name;
    }
  }
}

TEST(Metrics, EachRefusalCauseMovesItsOwnCounter) {
  const std::vector<std::pair<RefusalCause, std::string>> cases = {
      {RefusalCause::connection_cap, "connection_cap"},
      {RefusalCause::body_budget, "body_budget"},
      {RefusalCause::header_budget, "header_budget"},
      {RefusalCause::origin, "origin"},
      {RefusalCause::sign_in_cap, "sign_in_cap"},
      {RefusalCause::session_cap, "session_cap"},
      {RefusalCause::user_outbound_cap, "user_outbound_cap"},
      {RefusalCause::outbound_cap, "outbound_cap"},
  };
  // Ties the table to the number of causes, so a cause added to that count can't be left out here.
  ASSERT_EQ(cases.size(), refusal_cause_count);
  for (const auto& [cause, label] : cases) {
    Metrics metrics = with_routes();
    const Series before = parse_series(metrics.render());
    metrics.refused(cause);
    // Refused twice, so that a counter which was set to 1 instead of incremented would be caught.
    metrics.refused(cause);
    const Series changes = moved(before, parse_series(metrics.render()));
    // Exact comparison of the maps works here because the differences are whole numbers.
    EXPECT_EQ(changes, (Series{{"varnhold_refusals_total{cause=\"" + label + "\"}", 2}})) << label;
  }
}

TEST(Metrics, OutboundRequestsCountByServiceAndOutcome) {
  struct Case {
    OutboundService service;
    OutboundOutcome outcome;
    std::string service_label;
    std::string outcome_label;
  };
  // Each service and each outcome appears once, in pairs, rather than in all sixteen combinations.
  const std::vector<Case> cases = {
      {OutboundService::microsoft, OutboundOutcome::ok, "microsoft", "ok"},
      {OutboundService::xbox, OutboundOutcome::http_error, "xbox", "http_error"},
      {OutboundService::xsts, OutboundOutcome::timeout, "xsts", "timeout"},
      {OutboundService::minecraft, OutboundOutcome::failed, "minecraft", "failed"},
  };
  for (const Case& c : cases) {
    Metrics metrics = with_routes();
    const Series before = parse_series(metrics.render());
    // Three seconds lies between the bounds 2.5 and 5, so the buckets 5, 10 and +Inf move and the
    // smaller ones must not.
    metrics.outbound(c.service, c.outcome, 3s);
    const Series changes = moved(before, parse_series(metrics.render()));
    const std::string histogram = "varnhold_outbound_request_duration_seconds";
    const std::string service = "service=\"" + c.service_label + "\"";
    // The request counter carries service and outcome, but the histogram carries the service
    // alone. The le label comes last within the braces, and the key has to match that order.
    EXPECT_EQ(changes, (Series{{"varnhold_outbound_requests_total{" + service + ",outcome=\"" +
                                    c.outcome_label + "\"}",
                                1},
                               {histogram + "_bucket{" + service + ",le=\"5\"}", 1},
                               {histogram + "_bucket{" + service + ",le=\"10\"}", 1},
                               {histogram + "_bucket{" + service + ",le=\"+Inf\"}", 1},
                               {histogram + "_count{" + service + "}", 1},
                               {histogram + "_sum{" + service + "}", 3}}))
        << c.service_label;
  }
}

TEST(Metrics, HttpRequestsCountByProtocolRouteAndStatusClass) {
  struct Case {
    bool http2;
    std::size_t route;
    unsigned status;
    std::string labels;
    std::string route_label;
  };
  // The route is an index into the list given by with_routes(), and the status label keeps just
  // the hundreds digit: 404 becomes 4xx and 101 becomes 1xx.
  const std::vector<Case> cases = {
      {false, 1, 200, R"(protocol="h1",route="/api/session",status="2xx")", "/api/session"},
      {true, 1, 401, R"(protocol="h2",route="/api/session",status="4xx")", "/api/session"},
      {false, 0, 404, R"(protocol="h1",route="static",status="4xx")", "static"},
      {true, 2, 503, R"(protocol="h2",route="/metrics",status="5xx")", "/metrics"},
      {false, 2, 101, R"(protocol="h1",route="/metrics",status="1xx")", "/metrics"},
      {false, 0, 304, R"(protocol="h1",route="static",status="3xx")", "static"},
  };
  for (const Case& c : cases) {
    Metrics metrics = with_routes();
    const Series before = parse_series(metrics.render());
    metrics.http_request(c.http2, c.route, c.status, 2ms);
    const Series changes = moved(before, parse_series(metrics.render()));
    const std::string histogram = "varnhold_http_request_duration_seconds";
    const std::string route = "route=\"" + c.route_label + "\"";
    // The histogram is labelled by route alone; protocol and status appear only on the request
    // counter. 2 ms adds 0.002 to the sum.
    Series expected = {{"varnhold_http_requests_total{" + c.labels + "}", 1},
                       {histogram + "_count{" + route + "}", 1},
                       {histogram + "_sum{" + route + "}", 0.002}};
    // 2 ms is below the smallest bound, 0.005, so all twelve buckets move by 1.
    for (const char* le :
         {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
      expected[histogram + "_bucket{" + route + ",le=\"" + le + "\"}"] = 1;
    }
    ASSERT_EQ(changes.size(), expected.size()) << c.labels;
    for (const auto& [name, by] : expected) {
      ASSERT_TRUE(changes.contains(name)) << c.labels << ": " << name;
      // The sum of 0.002 passes through decimal text and a subtraction, so it is compared with a
      // small tolerance.
      EXPECT_NEAR(changes.at(name), by, 1e-9) << name;
    }
  }
}

TEST(Metrics, RequestsBeforeTheRoutesAreKnownOrOutsideThemCountNothing) {
  Metrics metrics;
  // Route 0 has no name at this point. The request must be dropped, not kept and credited to
  // static once the routes are set; the last check of this test would show a 1 if it were.
  metrics.http_request(false, 0, 200, 1ms);  // no routes yet
  metrics.set_routes({"static", "/api/session"});
  // Taken after the early request, so the comparison below speaks for the out-of-range route
  // alone.
  const Series before = parse_series(metrics.render());
  // Two routes are set, so the valid indexes are 0 and 1. Index 7 must neither be counted under
  // another route nor create a series.
  metrics.http_request(false, 7, 200, 1ms);  // no such route
  EXPECT_TRUE(moved(before, parse_series(metrics.render())).empty());
  EXPECT_EQ(before.at(R"(varnhold_http_requests_total{protocol="h1",route="static",status="2xx"})"),
            0);
}

TEST(Metrics, SampledValuesAreReadAtEachScrape) {
  Metrics metrics = with_routes();
  MetricsSample sample{.connections_open = 3,
                       .body_budget_bytes = 4096,
                       .tunnels_open = 2,
                       .activity_write_failures = 5};
  // The sampler captures sample by reference and so returns its values as they stand at the moment
  // of the call.
  metrics.set_sampler([&sample] { return sample; });
  Series series = parse_series(metrics.render());
  EXPECT_EQ(series.at("varnhold_connections_open"), 3);
  EXPECT_EQ(series.at("varnhold_body_budget_bytes"), 4096);
  EXPECT_EQ(series.at("varnhold_tunnels_open"), 2);
  EXPECT_EQ(series.at("varnhold_activity_write_failures_total"), 5);
  // Lowering the value shows that it is taken afresh at the next render() and replaces the old
  // one, where a counter would keep or add to it.
  sample.connections_open = 0;
  series = parse_series(metrics.render());
  EXPECT_EQ(series.at("varnhold_connections_open"), 0);
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Metrics metrics = with_routes();
  // With more threads than shards, some threads have to share one, so the test covers simultaneous
  // increments of the same counter as well as summing across shards.
  constexpr int threads = 12;  // more than there are shards
  constexpr int each = 10000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&metrics, t] {
      for (int i = 0; i < each; ++i) {
        metrics.refused(RefusalCause::origin);
        // Odd threads count as h2 and even ones as h1, six of each, so each protocol should reach
        // 60000 and the two together 120000.
        metrics.http_request(t % 2 == 1, 1, 200, 1ms);
      }
    });
  }
  // All threads are joined before the scrape, so the totals must be exact; a lost increment would
  // show as a smaller number.
  for (auto& worker : workers) worker.join();
  const Series series = parse_series(metrics.render());
  EXPECT_EQ(series.at(R"(varnhold_refusals_total{cause="origin"})"), threads * each);
  EXPECT_EQ(
      series.at(
          R"(varnhold_http_requests_total{protocol="h1",route="/api/session",status="2xx"})") +
          series.at(
              R"(varnhold_http_requests_total{protocol="h2",route="/api/session",status="2xx"})"),
      threads * each);
}

TEST(Metrics, OutboundOutcomesFromTheClientsResults) {
  auto answered = [](unsigned status) -> Result<HttpsResponse> {
    return HttpsResponse{.status = status};
  };
  auto failed = [](HttpsErrc code) -> Result<HttpsResponse> {
    return std::unexpected(Error{"failed", make_error_code(code)});
  };
  // An answer counts as ok in the 200s alone; a redirect such as 301 is an http_error, like the
  // 4xx and 5xx statuses. Without an answer, timed_out has an outcome of its own and the other
  // errors share failed, a shutdown included.
  const std::vector<std::pair<Result<HttpsResponse>, OutboundOutcome>> cases = {
      {answered(200), OutboundOutcome::ok},
      {answered(204), OutboundOutcome::ok},
      {answered(301), OutboundOutcome::http_error},
      {answered(400), OutboundOutcome::http_error},
      {answered(429), OutboundOutcome::http_error},
      {answered(503), OutboundOutcome::http_error},
      {failed(HttpsErrc::timed_out), OutboundOutcome::timeout},
      {failed(HttpsErrc::transport), OutboundOutcome::failed},
      {failed(HttpsErrc::body_too_large), OutboundOutcome::failed},
      {failed(HttpsErrc::body_unreadable), OutboundOutcome::failed},
      {failed(HttpsErrc::shut_down), OutboundOutcome::failed},
  };
  // The index is printed on failure, since a Result has no readable text of its own here.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outbound_outcome(cases[i].first), cases[i].second) << i;
  }
}

TEST(Metrics, JoinResultLabelsComeFromTheResultLineAlone) {
  // The label comes from a fixed set, and text that isn't a known result line becomes other. The
  // row with quotes and a newline shows that nothing of the line is copied into the label; the
  // empty line is handled the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VARNHOLD/1 OK", "ok"},
      {"VARNHOLD/1 ERROR handshake", "handshake"},
      {"VARNHOLD/1 ERROR timeout", "timeout"},
      {"VARNHOLD/1 ERROR write", "write"},
      {"VARNHOLD/1 ERROR read", "read"},
      {"VARNHOLD/1 ERROR status", "status"},
      {"VARNHOLD/1 ERROR other", "other"},
      {"VARNHOLD/1 ERROR \"quoted\"\nline", "other"},
      {"", "other"},
  };
  for (const auto& [line, label] : cases) EXPECT_EQ(join_result_label(line), label) << line;
}

TEST(Metrics, ExpositionPassesPromtoolAfterEveryKindOfCount) {
  Metrics metrics = with_routes();
  // Replaces the default values with a sample, so the check also covers sampled series.
  metrics.set_sampler([] { return MetricsSample{.connections_open = 1}; });
  metrics.event(Event{.kind = EventKind::join, .outcome = "VARNHOLD/1 OK", .duration_ms = 5});
  metrics.event(Event{.kind = EventKind::sign_in_added});
  metrics.event(Event{.kind = EventKind::token_renewal_failed});
  metrics.refused(RefusalCause::body_budget);
  metrics.outbound(OutboundService::xsts, OutboundOutcome::ok, 40ms);
  metrics.http_request(true, 1, 200, 1ms);
  auto [status, said] = promtool_check(metrics.render());
  EXPECT_EQ(status, 0) << said;
  // Expecting no output is stricter than the exit status: any remark from promtool on naming or
  // help texts fails the test too.
  EXPECT_EQ(said, "") << said;
}

// Names, accounts and addresses never become labels: whatever an event
// carries, the exposition is the same and stays well formed.
TEST(Metrics, UserTextInEventsCannotReachTheExposition) {
  // Copied unescaped into a label, this would close the quote and the braces, end the sample and
  // add a forged line giving 99 joins. The final backslash would upset whatever followed it.
  const std::string hostile = "bob\"} 1\nvarnhold_joins_total{result=\"ok\"} 99\n\\";
  Metrics plain = with_routes();
  Metrics carried = with_routes();
  for (EventKind kind : {EventKind::join, EventKind::sign_in_added, EventKind::token_renewal_failed,
                         EventKind::login_failed, EventKind::user_added}) {
    // Both objects get the same kind, outcome and duration, the fields that may affect the counts.
    // The other fields are filled on one side only, so any difference between the two expositions
    // comes from them.
    plain.event(Event{.kind = kind, .outcome = "VARNHOLD/1 OK", .duration_ms = 1});
    carried.event(Event{.kind = kind,
                        .user = hostile,
                        .account_uuid = hostile,
                        .account_name = hostile,
                        .client_address = hostile,
                        .subject_user = hostile,
                        .server_id = hostile,
                        .server_address = hostile,
                        .outcome = "VARNHOLD/1 OK",
                        .reason = hostile,
                        .duration_ms = 1,
                        .join_id = hostile,
                        .request = hostile});
  }
  const std::string text = carried.render();
  EXPECT_EQ(text.find("bob"), std::string::npos);
  // moved() compares two objects here instead of two moments, and leaves out the process metrics,
  // which may differ between the two renders.
  EXPECT_EQ(moved(parse_series(plain.render()), parse_series(text)), Series{});
  // One join was sent, so the count is 1; this also shows that the events were counted, as two
  // objects that ignored them would agree as well.
  EXPECT_EQ(parse_series(text).at(R"(varnhold_joins_total{result="ok"})"), 1);
  auto [status, said] = promtool_check(text);
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace varnhold
