// POST /api/certificates over HTTP against a scripted Minecraft services
// endpoint: who may ask, the request sent upstream, the answer relayed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/handlers.hpp"
#include "fakes/fake_services.hpp"
#include "integration/app/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/metric_value.hpp"

namespace varnhold::test {
namespace {

using namespace std::chrono_literals;

const std::string path = "/player/certificates";
const std::string certificates_json =
    R"({"keyPair":{"privateKey":"-----BEGIN RSA PRIVATE KEY-----\nabc\n"},"expiresAt":"2100-01-01"})";

// Alice's account: stored, valid token, no user lists it.
const std::string alice_account = "a11cea11cea11cea11cea11cea11cea1";
// A second-until-2100 token, so that no renewal happens.
constexpr std::uint64_t far_future = 4102444800;

CachedAccount valid_account(const std::string& uuid, const std::string& name,
                            const std::string& token) {
  CachedAccount record = account_record(uuid, name);
  record.mca.expires_at = far_future;
  record.mca.data.access_token = token;
  return record;
}

struct CertificatesTest : ::testing::Test {
  void start(std::vector<CachedAccount> accounts = {valid_account(bob_account, "Bob", "bob-token"),
                                                    valid_account(alice_account, "Alice",
                                                                  "alice-token")},
             std::optional<std::string> services_base = std::nullopt) {
    Settings settings = services.settings;
    if (services_base) settings.minecraft_services_base = *services_base;
    app = std::make_unique<TestApp>(default_users(), accounts, [&](AppState& state) {
      state.http_client = services.client;
      state.settings = std::make_shared<const Settings>(settings);
    });
  }

  ClientResponse fetch(const std::string& key, const std::string& uuid, Proto proto = Proto::h1) {
    return app->send(proto, request("POST", "/api/certificates?uuid=" + uuid, {bearer(key)}));
  }

  FakeServices services;
  std::unique_ptr<TestApp> app;
};

TEST_F(CertificatesTest, UpstreamAnswersAreRelayedWithStatusTypeAndBody) {
  start();
  struct Case {
    unsigned status;
    std::optional<std::string> content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, "application/json; charset=utf-8", certificates_json},
      {401, "application/json", R"({"path":"/player/certificates","error":"UNAUTHORIZED"})"},
      {429, "application/json", R"({"error":"TOO_MANY_REQUESTS"})"},
      {200, std::nullopt, "no type"},
      {503, "text/html", ""},
  };
  for (Proto proto : {Proto::h1, Proto::h2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(proto_name(proto) + " " + std::to_string(c.status) + " " + c.body);
      ScriptedResponse answer{.status = c.status, .body = c.body};
      if (c.content_type) answer.headers.emplace_back("Content-Type", *c.content_type);
      answer.headers.emplace_back("X-Upstream", "not copied");
      services.server.enqueue("POST", path, answer);

      auto response = fetch(admin_key, bob_account, proto);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, c.body);
      EXPECT_EQ(response.header("content-type"), c.content_type);
      EXPECT_FALSE(response.header("x-upstream"));
      expect_security_headers(response, app->csp());
    }
  }
}

TEST_F(CertificatesTest, UpstreamRequestCarriesOnlyTheBearerTokenAndNoBody) {
  start();
  services.server.enqueue("POST", path, json_response(200, certificates_json));
  // A request body of the caller is not passed on.
  auto response = app->send(request("POST", "/api/certificates?uuid=" + bob_account,
                                    {bearer(bob_key)}, R"({"ignored":true})"));
  EXPECT_EQ(response.status, 200u);

  auto sent = services.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, path);
  EXPECT_EQ(sent_headers(sent[0]), (HeaderList{{"Authorization", "Bearer bob-token"}}));
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(CertificatesTest, WhoMayFetchWhichAccount) {
  start();
  services.server.on("POST", path,
                     [](const RecordedRequest&) { return json_response(200, certificates_json); });
  struct Case {
    std::string key;
    std::string uuid;
    unsigned status;
  };
  const std::vector<Case> cases = {
      // bob's own account, in any accepted form
      {bob_key, bob_account, 200},
      {bob_key, "B0B0B0B0-B0B0-B0B0-B0B0-B0B0B0B0B0B0", 200},
      // an account bob is not given, one nobody has, and no UUID at all look the same
      {bob_key, alice_account, 404},
      {bob_key, "00000000000000000000000000000001", 404},
      {bob_key, "not-a-uuid", 404},
      // an administrator may use every stored account
      {admin_key, alice_account, 200},
      {admin_key, "00000000000000000000000000000001", 404},
      {admin_key, "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid + " as " + c.key);
    auto response = fetch(c.key, c.uuid);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.status == 200 ? certificates_json : "");
  }
  // Only the allowed, existing accounts reached upstream, each with its own token.
  auto sent = services.server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer alice-token");

  // Without a uuid parameter the query reader refuses.
  auto missing = app->send(request("POST", "/api/certificates", {bearer(admin_key)}));
  EXPECT_EQ(missing.status, 400u);
}

// The body limit is 1 MiB, whether the size is declared or only found while
// reading, and whatever the upstream status.
TEST_F(CertificatesTest, BodiesUpToOneMebibyteAreRelayedLargerOnesAre502) {
  start();
  struct Case {
    std::size_t size;
    bool chunked;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {max_certificates_body, false, 200},     {max_certificates_body, true, 200},
      {max_certificates_body + 1, false, 502}, {max_certificates_body + 1, true, 502},
      {4 * max_certificates_body, true, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
    ScriptedResponse answer{.status = 200,
                            .headers = {{"Content-Type", "application/octet-stream"}},
                            .body = std::string(c.size, 'k'),
                            .chunked = c.chunked};
    services.server.enqueue("POST", path, answer);
    auto response = fetch(admin_key, bob_account);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body.size(), c.size);
      EXPECT_EQ(response.body, answer.body);
    } else {
      EXPECT_EQ(response.body, "");
    }
  }

  // A declared length over the limit is refused before any body arrives.
  services.server.enqueue(
      "POST", path,
      ScriptedResponse{
          .status = 401, .body = "{}", .declared_content_length = max_certificates_body + 1});
  auto declared = fetch(admin_key, bob_account);
  EXPECT_EQ(declared.status, 502u);
  EXPECT_EQ(declared.body, "");
}

TEST_F(CertificatesTest, AConnectionClosedWithoutAnAnswerIs502) {
  start();
  services.server.on("POST", path, [](const RecordedRequest&) {
    return ScriptedResponse{.close_connection = true};
  });
  auto response = fetch(admin_key, bob_account);
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(response.body, "");
}

TEST_F(CertificatesTest, UnreachableUpstreamIs502) {
  start({valid_account(bob_account, "Bob", "bob-token")},
        "https://127.0.0.1:" + std::to_string(test::unused_loopback_port()));
  auto response = fetch(bob_key, bob_account);
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(response.body, "");
}

// Many requests at once: each user has a few outbound requests in flight, the
// rest are 429 at once; beyond the server's bound, 503. Nothing waits.
TEST_F(CertificatesTest, OutboundRequestsAreBoundedPerUserAndInAll) {
  std::size_t total = outbound_slot_count;
  auto concurrent = [&](std::size_t count) {
    std::vector<unsigned> statuses(count);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < count; ++i) {
      clients.emplace_back([&, i] {
        H1Client client(app->port(), 20s);
        auto response = client.request(
            request("POST", "/api/certificates?uuid=" + bob_account, {bearer(bob_key)}));
        statuses[i] = response ? response->status : 0;
      });
    }
    for (auto& client : clients) client.join();
    std::map<unsigned, std::size_t> by_status;
    for (unsigned status : statuses) ++by_status[status];
    return by_status;
  };
  for (std::size_t bound : {total, std::size_t{2}}) {
    SCOPED_TRACE(bound);
    services.server.on("POST", path, [](const RecordedRequest&) {
      ScriptedResponse slow = json_response(200, certificates_json);
      slow.delay = 800ms;
      return slow;
    });
    app = std::make_unique<TestApp>(
        default_users(), std::vector<CachedAccount>{valid_account(bob_account, "Bob", "bob-token")},
        [&](AppState& state) {
          state.http_client = services.client;
          state.settings = std::make_shared<const Settings>(services.settings);
          state.outbound_slots = std::make_shared<Semaphore>(bound);
        });
    const std::size_t before = services.server.requests("POST", path).size();
    auto by_status = concurrent(12);
    const std::size_t admitted = std::min(outbound_per_user, bound);
    EXPECT_EQ(by_status[200], admitted);
    // Beyond the user's share, 429; within it but beyond the server's bound,
    // 503 (which gives the user's permit back at once, so which of the two a
    // late request gets depends on timing).
    EXPECT_EQ(by_status[429] + by_status[503], 12 - admitted);
    if (bound < outbound_per_user) {
      EXPECT_GE(by_status[503], outbound_per_user - admitted);
    } else {
      EXPECT_EQ(by_status[429], 12 - admitted);
    }
    EXPECT_EQ(services.server.requests("POST", path).size() - before, admitted);
    // Each refusal counted by its cap.
    const Metrics& counted = *app->state().metrics;
    EXPECT_EQ(test::metric_value(counted, R"(varnhold_refusals_total{cause="user_outbound_cap"})"),
              static_cast<double>(by_status[429]));
    EXPECT_EQ(test::metric_value(counted, R"(varnhold_refusals_total{cause="outbound_cap"})"),
              static_cast<double>(by_status[503]));
    // Every permit is back once the answers are out.
    EXPECT_TRUE(eventually([&] { return app->state().outbound_slots->available() == bound; }));
    EXPECT_EQ(fetch(bob_key, bob_account).status, 200u);
  }
}

TEST_F(CertificatesTest, AnExpiredTokenIsRenewedFirst) {
  // account_record's tokens have all expired.
  start({account_record(bob_account, "Bob")});
  services.script_chain(bob_account, "renewed-token", "Bob");
  services.server.enqueue("POST", path, json_response(200, certificates_json));

  auto response = fetch(bob_key, bob_account);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, certificates_json);
  EXPECT_EQ(app->state().accounts.write_count(), 1u);
  auto sent = services.server.requests("POST", path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer renewed-token");
  EXPECT_NE(read_file(app->accounts_path()).find("renewed-token"), std::string::npos);
}

TEST_F(CertificatesTest, AFailedRenewalIs500) {
  start({account_record(bob_account, "Bob")});
  services.server.on("POST", "/oauth20_token.srf", [](const RecordedRequest&) {
    return json_response(400, R"({"error":"invalid_grant"})");
  });
  auto response = fetch(bob_key, bob_account);
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(services.server.requests("POST", path).empty());
  EXPECT_EQ(app->state().accounts.write_count(), 0u);
}

}  // namespace
}  // namespace varnhold::test
