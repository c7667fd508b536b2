// The connection layer's counts over real sockets: each answered request by
// protocol and status class, and each refusal by its cause, and nothing
// else moves.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/metrics.hpp"
#include "support/harness.hpp"

namespace varnhold::test {
namespace {

namespace asio = boost::asio;
using http::bhttp::status;
using namespace std::chrono_literals;
using Counts = std::map<std::string, double>;

// The request and refusal counters of an exposition (the histograms move
// with the request counters and are checked in the unit tests).
Counts metrics_site_counts(const Metrics& metrics) {
  // A kept line is split into series and value: varnhold_refusals_total{cause="connection_cap"} 1
  // gives that name with its labels as the key and 1.0 as the value. Lines that begin otherwise
  // are skipped.
  Counts out;
  const std::string text = metrics.render();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text; at then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("varnhold_http_requests_total") &&
        !line.starts_with("varnhold_refusals_total")) {
      continue;
    }
    // The value follows the last space, so a space inside a label value would stay in the key.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Keeps the series whose value changed, with the change as the value. A series found in after
// alone makes before.at throw, so each one has to be rendered already, at zero, when the first
// snapshot is taken.
Counts metrics_site_difference(const Counts& before, const Counts& after) {
  Counts out;
  for (const auto& [name, value] : after) {
    if (value != before.at(name)) out[name] = value - before.at(name);
  }
  return out;
}

// The path is ignored, so /a, /b and /hold in the cases below all get the same 200.
http::Handler counted_site_handler() {
  return [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(status::ok, "ok");
  };
}

// These keys are compared as whole strings with the rendered series, so label names, their order
// and the quoting must match exactly. The route value is the one the test passes to set_routes.
const std::string site_h1_ok =
    R"(varnhold_http_requests_total{protocol="h1",route="handler",status="2xx"})";
const std::string site_h2_ok =
    R"(varnhold_http_requests_total{protocol="h2",route="handler",status="2xx"})";

std::string site_refusal(const std::string& cause) {
  return "varnhold_refusals_total{cause=\"" + cause + "\"}";
}

// One row of the table. An empty configure leaves the server's options at their defaults; expected
// lists just the counters that move, by how much. drive returns void because the ASSERT macros
// need that, and a failed one leaves the drive alone: the counts are still compared.
struct SiteCase {
  const char* what;
  std::function<void(http::ServerOptions&)> configure;
  std::function<void(std::uint16_t port)> drive;
  Counts expected;
};

TEST(MetricsSites, EachSiteCountsItsOwnHappeningAndNothingElse) {
  // Four values of 30 * 1024 bytes make 122880 bytes of header, sent in both protocols to draw a
  // 431.
  const std::string part(30 * 1024, 'v');
  const std::vector<std::pair<std::string, std::string>> huge = {
      {"x-huge-1", part}, {"x-huge-2", part}, {"x-huge-3", part}, {"x-huge-4", part}};
  const std::size_t mib = 1024 * 1024;

  const std::vector<SiteCase> cases = {
      {"an HTTP/1.1 request answered",
       {},
       [](std::uint16_t port) {
         H1Client client(port);
         auto answer = client.request(get("/"));
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->status, 200u);
       },
       {{site_h1_ok, 1}}},
      {"two h2c requests answered",
       {},
       [](std::uint16_t port) {
         H2Client client(port);
         auto answers = client.send({get("/a"), get("/b")});
         for (auto& answer : answers) ASSERT_TRUE(answer);
       },
       {{site_h2_ok, 2}}},
      {"a connection over the cap",
       [](http::ServerOptions& options) { options.max_connections = 1; },
       [](std::uint16_t port) {
         H1Client held(port);
         // The answer shows that the server has taken this connection, and held stays open in this
         // scope, so the single place is occupied when the next client connects.
         ASSERT_TRUE(held.request(get("/hold")));
         H1Client over(port);
         // No request is sent on the second connection: the 503 is read straight away, and it
         // counts as a refusal, not as an answered request.
         auto refused = over.read_response();
         ASSERT_TRUE(refused) << refused.error().message;
         EXPECT_EQ(refused->status, 503u);
       },
       {{site_h1_ok, 1}, {site_refusal("connection_cap"), 1}}},
      {"an HTTP/1.1 header block over the limit",
       {},
       [&huge](std::uint16_t port) {
         H1Client client(port);
         auto answer = client.request(ClientRequest("GET", "/", "", huge));
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->status, 431u);
       },
       {{site_refusal("header_budget"), 1}}},
      {"an h2c header list over the limit",
       {},
       [&huge](std::uint16_t port) {
         H2Client client(port);
         auto answer = client.send(ClientRequest("GET", "/", "", huge));
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->status, 431u);
       },
       {{site_refusal("header_budget"), 1}}},
      {"a body the budget has no room for",
       [mib](http::ServerOptions& options) { options.body_budget = mib; },
       [mib](std::uint16_t port) {
         H1Client client(port);
         // The declared 2 MiB is twice the budget of 1 MiB set for this case.
         const std::string head =
             "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(2 * mib) +
             "\r\n\r\n";
         ASSERT_TRUE(client.write_raw(head + std::string(2 * mib, 'b')));
         auto refused = client.read_response();
         ASSERT_TRUE(refused) << refused.error().message;
         EXPECT_EQ(refused->status, 503u);
       },
       {{site_refusal("body_budget"), 1}}},
  };

  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto metrics = std::make_shared<Metrics>();
    metrics->set_routes({"handler"});
    http::ServerOptions options;
    options.metrics = metrics;
    // Calling an empty std::function would throw, hence the test.
    if (c.configure) c.configure(options);
    // Each case has its own Metrics, and the snapshot precedes the server, so nothing from another
    // case or from startup can slip past the comparison.
    const Counts before = metrics_site_counts(*metrics);
    {
      TestServer server(counted_site_handler(), options);
      c.drive(server.port());
    }  // the server's threads are gone: every count is in
    // The maps must be equal, so a counter that moves without being listed fails the case just as
    // a missing one does.
    EXPECT_EQ(metrics_site_difference(before, metrics_site_counts(*metrics)), c.expected);
  }
}

}  // namespace
}  // namespace varnhold::test
