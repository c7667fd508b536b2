// `varnhold-relay serve` end to end: the real relay binary in front of the
// real server (the test launcher, with a held account whose token is valid)
// and a TLS session server on loopback. Clients speak the session server's
// own join call to the relay; what a browser could send for a web page is
// refused before anything reaches Varnhold.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fakes/fake_session_server.hpp"
#include "fakes/tls_front.hpp"
#include "http/message.hpp"
#include "integration/app/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/harness.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace varnhold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClientRequest;
using test::ClientResponse;

const std::string account = "0123456789abcdef0123456789abcdef";
const std::string account_token = "mc-token-held-by-varnhold";
const std::string bot_key = "BotKey" + std::string(34, 'b');
const std::string nobody_key = "NobodyKey" + std::string(31, 'n');

fs::path binary_beside_server(const std::string& name) {
  return fs::path(VARNHOLD_SERVER_BINARY).parent_path() / name;
}

// The port in a "... http://127.0.0.1:PORT" line.
std::uint16_t port_of(const std::string& line) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex(R"(:(\d+)\s*$)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

std::string join_body(const std::string& token, const std::string& profile,
                      const std::string& server_id) {
  return nlohmann::json{
      {"accessToken", token}, {"selectedProfile", profile}, {"serverId", server_id}}
      .dump();
}

ClientRequest join_request(std::string body) {
  return ClientRequest("POST", "/session/minecraft/join", std::move(body),
                       {{"Content-Type", "application/json"}});
}

// The request on the wire: `Host: 127.0.0.1:PORT` first unless `host` is
// false (a case then brings its own, or none), Content-Length for any body
// and for every POST.
std::string wire(std::uint16_t port, const ClientRequest& request, bool host) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  if (host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  if (!request.body.empty() || request.method == "POST") {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  return out + "\r\n" + request.body;
}

bool has_cors_header(const ClientResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name.starts_with("access-control-")) return true;
  }
  return false;
}

// A stand-in for Varnhold answers the relay's key check at start as Varnhold
// would for the user "bot" with one account.
std::optional<http::Response> session_answer(const http::Request& request) {
  if (request.path() != "/api/session") return std::nullopt;
  http::Response response =
      http::text_response(http::bhttp::status::ok,
                          R"({"username":"bot","uuids":[")" + account + R"("],"admin":false})");
  response.set(http::bhttp::field::content_type, "application/json");
  return response;
}

// The failure shape client libraries read.
void expect_failure(const ClientResponse& response, unsigned status, const std::string& error,
                    const std::string& message_part, const std::string& what) {
  EXPECT_EQ(response.status, status) << what << ": " << response.body;
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << what << ": " << response.body;
  EXPECT_EQ(body.value("error", ""), error) << what;
  EXPECT_NE(body.value("errorMessage", "").find(message_part), std::string::npos)
      << what << ": " << response.body;
}

class RelayServe : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(server_dir.path());
    std::ofstream(server_dir / "config.toml") << "host = \"127.0.0.1\"\nport = 0\n";
    std::ofstream(server_dir / "users.toml") << test::users_toml({
        {"admin", test::admin_key, {}, true},
        {"bot", bot_key, {account}, false},
        {"nobody", nobody_key, {}, false},
    });
    CachedAccount record = test::account_record(account, "Steve");
    record.mca.expires_at = 4102444800;  // 2100: no renewal during the test
    record.mca.data.access_token = account_token;
    std::ofstream(server_dir / "accounts_cache.json") << "[" << record_text(record).value() << "]";
    std::ofstream(server_dir / "ca.pem") << ca.certificate_pem();
    start_server();
  }

  void start_server() {
    server = std::make_unique<test::Process>(
        binary_beside_server("tests/varnhold-test-launcher"),
        std::vector<std::string>{"--session-server-host",
                                 std::string(test::session_server_test_host), "--session-roots",
                                 (server_dir / "ca.pem").string()},
        server_dir.path());
    auto line = server->wait_for_stdout_line("Listening on", 20s);
    ASSERT_TRUE(line) << server->err();
    server_url = "http://127.0.0.1:" + std::to_string(port_of(*line));
  }

  // A relay in serve mode with `key`; its port, or 0 when it did not start.
  std::uint16_t start_relay(const std::string& key, std::vector<std::string> extra = {},
                            std::string url = {}, std::uint16_t session_port = 0) {
    fs::path key_file = relay_dir / ("key" + std::to_string(relays.size()));
    std::ofstream(key_file) << key << "\n";
    std::vector<std::string> args{
        "serve",
        "--listen",
        "127.0.0.1:0",
        "--server",
        url.empty() ? server_url : url,
        "--session-server",
        "127.0.0.1:" + std::to_string(session_port != 0 ? session_port : session.port()),
        "--api-key-file",
        key_file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    relays.push_back(std::make_unique<test::Process>(binary_beside_server("varnhold-relay"), args,
                                                     relay_dir.path()));
    auto line = relays.back()->wait_for_stdout_line("Serving joins on http://127.0.0.1:", 10s);
    return line ? port_of(*line) : 0;
  }

  ClientResponse post(std::uint16_t port, const ClientRequest& request, bool host = true) {
    test::H1Client client(port, 40s);
    return exchange(client, port, request, host);
  }

  ClientResponse exchange(test::H1Client& client, std::uint16_t port, const ClientRequest& request,
                          bool host = true) {
    auto written = client.write_raw(wire(port, request, host));
    if (!written) ADD_FAILURE() << written.error().message;
    auto response = client.read_response(request.method == "HEAD");
    if (!response) ADD_FAILURE() << response.error().message;
    return response ? *response : ClientResponse{};
  }

  test::TestCa ca;
  test::FakeSessionServer session{ca};
  test::TempDir server_dir;
  test::TempDir relay_dir;
  std::unique_ptr<test::Process> server;
  std::vector<std::unique_ptr<test::Process>> relays;
  std::string server_url;
};

TEST_F(RelayServe, JoinSucceedsWithTheHeldToken) {
  std::uint16_t relay = start_relay(bot_key);
  ASSERT_NE(relay, 0);
  // Libraries send the signed server hash, often starting with '-', and the
  // profile with or without hyphens.
  ClientResponse response =
      post(relay, join_request(join_body("placeholder", "01234567-89AB-cdef-0123-456789abcdef",
                                         "-2e4f1a9b0c\"x")));
  EXPECT_EQ(response.status, 204u) << response.body;
  EXPECT_EQ(response.body, "");
  auto requests = session.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].ends_with(R"({"accessToken":")" + account_token +
                                    R"(","selectedProfile":")" + account +
                                    R"(","serverId":"-2e4f1a9b0c\"x"})"))
      << requests[0];
  // The client's placeholder never reaches the session server.
  EXPECT_EQ(requests[0].find("placeholder"), std::string::npos);

  // Members the join does not read are ignored, also when they repeat.
  response = post(relay, join_request(R"({"x":1,"accessToken":"t","selectedProfile":")" + account +
                                      R"(","serverId":"abc","x":{"y":1,"y":2}})"));
  EXPECT_EQ(response.status, 204u) << response.body;
  EXPECT_EQ(session.requests().size(), 2u);
}

TEST_F(RelayServe, ErrorLinesAndRefusalsBecomeSessionServerFailures) {
  std::uint16_t bot = start_relay(bot_key);
  std::uint16_t nobody = start_relay(nobody_key);
  ASSERT_TRUE(bot && nobody);

  // The player reads a sentence, in the Node package's words, ending with the line.
  session.answer("HTTP/1.1 403 Forbidden\r\n\r\n");
  const std::string body = join_body("t", account, "abc");
  auto error_body = nlohmann::json::parse(post(bot, join_request(body)).body);
  EXPECT_EQ(error_body["error"], "ForbiddenOperationException");
  EXPECT_EQ(error_body["errorMessage"],
            "Varnhold could not join the server: the session server refused the join "
            "(VARNHOLD/1 ERROR status)");

  expect_failure(post(nobody, join_request(body)), 403, "ForbiddenOperationException",
                 "Varnhold refused the join (HTTP 404): this API key may not use the account, or "
                 "the server does not hold it",
                 "account not allowed (404)");
}

// At start `serve` asks Varnhold whose key it holds (GET /api/session) and
// says so; a key Varnhold refuses, or a Varnhold it cannot reach, stops it
// with status 1 before it serves anything.
TEST_F(RelayServe, StartChecksTheKey) {
  struct Case {
    std::string key;
    std::string url;
    std::string said;  // on standard output before "Serving joins on"
  };
  const std::vector<Case> started = {
      {bot_key, server_url, "accepted the API key of bot, who may use 1 account\n"},
      {nobody_key, server_url,
       "accepted the API key of nobody, who may use no account yet: joins are refused until an "
       "administrator grants one\n"},
      {test::admin_key, server_url,
       "accepted the API key of admin, an administrator, who may use every account Varnhold "
       "holds\n"},
  };
  for (const Case& c : started) {
    ASSERT_NE(start_relay(c.key), 0) << c.said << relays.back()->err();
    const std::string& out = relays.back()->out();
    EXPECT_TRUE(out.starts_with("Varnhold at " + server_url + " " + c.said +
                                "Serving joins on http://127.0.0.1:"))
        << out;
  }

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  const std::vector<Case> refused = {
      {"NotAKey" + std::string(33, 'x'), server_url,
       "Varnhold at " + server_url +
           " refused the API key (HTTP 401): check --api-key-file or VARNHOLD_API_KEY\n"},
      {bot_key, nowhere, "cannot reach Varnhold at " + nowhere + ": Connection refused\n"},
  };
  for (const Case& c : refused) {
    std::ofstream(relay_dir / "key") << c.key << "\n";
    test::Process relay(binary_beside_server("varnhold-relay"),
                        {"serve", "--listen", "127.0.0.1:0", "--server", c.url, "--api-key-file",
                         (relay_dir / "key").string()},
                        relay_dir.path());
    EXPECT_EQ(relay.wait_exit(10s), 1) << c.said;
    EXPECT_EQ(relay.out(), "");
    EXPECT_EQ(relay.err(), "varnhold-relay: " + c.said);
  }
}

// Varnhold stopped after the relay started: the join says so at once.
TEST_F(RelayServe, VarnholdGoneAfterTheStart) {
  std::uint16_t relay = start_relay(bot_key);
  ASSERT_NE(relay, 0);
  server->kill();
  server->wait_exit(10s);
  expect_failure(
      post(relay, join_request(join_body("t", account, "abc"))), 502, "ServiceUnavailableException",
      "cannot open the join tunnel to Varnhold at " + server_url + ": Connection refused",
      "Varnhold gone");
}

// A session server that refuses connections is reported by the relay at once,
// with the cause, instead of as Varnhold's timeout 10 seconds later; the
// relay closes the tunnel, so Varnhold ends the join and frees the key's turn.
TEST_F(RelayServe, SessionServerThatRefusesIsReportedAtOnce) {
  const std::uint16_t refusing = test::unused_loopback_port();
  std::uint16_t relay = start_relay(bot_key, {}, {}, refusing);
  std::uint16_t good = start_relay(bot_key);
  ASSERT_TRUE(relay && good);
  const auto started = std::chrono::steady_clock::now();
  const std::string sentence =
      "cannot reach the session server at 127.0.0.1:" + std::to_string(refusing) +
      ": Connection refused";
  expect_failure(post(relay, join_request(join_body("t", account, "abc"))), 502,
                 "ServiceUnavailableException", sentence, "refused connection");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The relay's operator reads it too. (Pumping the pipes: no line says "never".)
  relays[0]->wait_for_stdout_line("never", 300ms);
  EXPECT_NE(relays[0]->err().find("varnhold-relay: " + sentence + "\n"), std::string::npos)
      << relays[0]->err();
  // The tunnel has ended on Varnhold's side too (its handshake read the end of
  // the stream), so the key's next join is admitted at once, not after 10 s of 429.
  const auto next = std::chrono::steady_clock::now();
  EXPECT_EQ(post(good, join_request(join_body("t", account, "abc"))).status, 204u);
  EXPECT_LT(std::chrono::steady_clock::now() - next, 3s);
  server->wait_for_stdout_line("never", 300ms);
  EXPECT_NE(server->err().find("tls connect error: "), std::string::npos) << server->err();
}

TEST_F(RelayServe, MalformedJoinsAndOtherRequests) {
  std::uint16_t relay = start_relay(bot_key);
  ASSERT_NE(relay, 0);
  struct Case {
    ClientRequest request;
    unsigned status;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {join_request("{not json"), 400, "must be a JSON object"},
      {join_request("[1]"), 400, "must be a JSON object"},
      {join_request(R"({"accessToken":"t","selectedProfile":")" + account + R"("})"), 400,
       "must be strings"},
      {join_request(R"({"accessToken":"t","selectedProfile":")" + account + R"(","serverId":7})"),
       400, "must be strings"},
      {join_request(join_body("t", "steve", "abc")), 400, "selectedProfile must be a UUID"},
      {join_request(join_body("t", account + "0", "abc")), 400, "selectedProfile must be a UUID"},
      {join_request(join_body("t", account, "")), 400, "serverId must be 1 to 128 bytes"},
      {join_request(join_body("t", account, std::string(129, 'a'))), 400,
       "serverId must be 1 to 128 bytes"},
      {join_request(R"({"accessToken":"t","accessToken":"u","selectedProfile":")" + account +
                    R"(","serverId":"abc"})"),
       400, "must be a JSON object"},
      {ClientRequest("GET", "/session/minecraft/join"), 405, "use POST"},
      {ClientRequest("POST", "/session/minecraft/hasJoined", "{}"), 404,
       "only POST /session/minecraft/join"},
  };
  for (const Case& c : cases) {
    ClientResponse response = post(relay, c.request);
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.body;
    EXPECT_NE(response.body.find(c.message_part), std::string::npos) << response.body;
  }
  EXPECT_TRUE(session.requests().empty());
}

TEST_F(RelayServe, TokenFileGuardsTheEndpoint) {
  std::ofstream(relay_dir / "token") << "local-secret-1234\n";
  std::uint16_t relay = start_relay(bot_key, {"--token-file", (relay_dir / "token").string()});
  ASSERT_NE(relay, 0);
  for (const char* wrong : {"", "local-secret-123", "local-secret-12345", "placeholder"}) {
    expect_failure(post(relay, join_request(join_body(wrong, account, "abc"))), 403,
                   "ForbiddenOperationException", "not this relay's token", wrong);
  }
  EXPECT_TRUE(session.requests().empty());
  EXPECT_EQ(post(relay, join_request(join_body("local-secret-1234", account, "abc"))).status, 204u);
  EXPECT_EQ(session.requests().size(), 1u);
}

TEST_F(RelayServe, JoinsOfOneKeyTakeTurns) {
  std::uint16_t relay = start_relay(bot_key);
  ASSERT_NE(relay, 0);
  // Varnhold admits one tunnel per user: without turns the second would be
  // 429. A farm of bots started at once fits the default queue.
  std::vector<ClientResponse> responses(30);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    clients.emplace_back([&, i] {
      responses[i] = post(relay, join_request(join_body("t", account, "hash" + std::to_string(i))));
    });
  }
  for (auto& client : clients) client.join();
  for (const ClientResponse& response : responses)
    EXPECT_EQ(response.status, 204u) << response.body;
  EXPECT_EQ(session.requests().size(), responses.size());
}

// Every refusal of the switch that Varnhold can answer, from a stand-in that
// answers every upgrade with one status.
TEST_F(RelayServe, RefusalsOfTheSwitch) {
  auto status = std::make_shared<std::atomic<unsigned>>(0);
  test::TestServer refusing(
      [status](http::Request& request) -> boost::asio::awaitable<http::Response> {
        if (auto user = session_answer(request)) co_return std::move(*user);
        co_return http::make_response(static_cast<http::bhttp::status>(status->load()));
      });
  std::uint16_t relay =
      start_relay(bot_key, {}, "http://127.0.0.1:" + std::to_string(refusing.port()));
  ASSERT_NE(relay, 0);
  struct Case {
    unsigned varnhold;
    unsigned answered;
    std::string error;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {401, 403, "ForbiddenOperationException",
       "Varnhold refused the join (HTTP 401): the API key was not accepted"},
      {403, 403, "ForbiddenOperationException",
       "Varnhold refused the join (HTTP 403): the server, or a proxy in front of it, forbids "
       "this request"},
      {404, 403, "ForbiddenOperationException",
       "Varnhold refused the join (HTTP 404): this API key may not use the account, or the "
       "server does not hold it"},
      {400, 400, "IllegalArgumentException",
       "Varnhold refused the join (HTTP 400): the join request was malformed"},
      {500, 502, "ServiceUnavailableException",
       "Varnhold refused the join (HTTP 500): the server could not obtain the account's token"},
      {503, 502, "ServiceUnavailableException",
       "Varnhold refused the join (HTTP 503): the server has too many connections open, or a "
       "proxy in front of it cannot reach it"},
      // Tried again for the join's 30 seconds, then given up.
      {429, 429, "TooManyRequestsException",
       "Varnhold kept refusing the join as busy (HTTP 429) for 30 s ("},
  };
  for (const Case& c : cases) {
    status->store(c.varnhold);
    expect_failure(post(relay, join_request(join_body("t", account, "abc"))), c.answered, c.error,
                   c.message_part, std::to_string(c.varnhold));
  }
}

// Varnhold behind a TLS-terminating front: https:// works with the front's CA,
// a certificate the relay does not trust is refused, and plain HTTP to another
// machine is refused before anything is sent.
TEST_F(RelayServe, ReachesVarnholdOverTls) {
  test::TlsFront front(ca, port_of(server_url));
  test::TestCa stranger;
  std::ofstream(relay_dir / "key") << bot_key << "\n";
  std::ofstream(relay_dir / "ca.pem") << ca.certificate_pem();
  std::ofstream(relay_dir / "other-ca.pem") << stranger.certificate_pem();
  struct Case {
    std::string server;
    std::vector<std::string> extra;
    int status;
    std::string out;
    std::string err_part;
  };
  const std::string https = "https://127.0.0.1:" + std::to_string(front.port());
  const std::string joined =
      "Varnhold joined the server: the session server accepted the join (VARNHOLD/1 OK)\n";
  const std::string untrusted = "varnhold-relay: cannot open the join tunnel to Varnhold at " +
                                https + ": TLS handshake failed: certificate verify failed";
  const std::vector<Case> cases = {
      {https, {"--ca-file", (relay_dir / "ca.pem").string()}, 0, joined, ""},
      {"https://localhost:" + std::to_string(front.port()),
       {"--ca-file", (relay_dir / "ca.pem").string()},
       0,
       joined,
       ""},
      {https, {"--ca-file", (relay_dir / "other-ca.pem").string()}, 1, "", untrusted},
      // The system's trust store does not know the test CA.
      {https, {}, 1, "", untrusted},
      {"http://192.0.2.1:8080", {}, 1, "", "is plain HTTP to another machine"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--server",         c.server,
                                  "--uuid",           account,
                                  "--server-id",      "abc",
                                  "--session-server", "127.0.0.1:" + std::to_string(session.port()),
                                  "--api-key-file",   (relay_dir / "key").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    test::Process relay(binary_beside_server("varnhold-relay"), args, relay_dir.path());
    EXPECT_EQ(relay.wait_exit(20s), c.status) << c.server << " " << relay.err();
    EXPECT_EQ(relay.out(), c.out) << c.server;
    EXPECT_NE(relay.err().find(c.err_part), std::string::npos) << relay.err();
  }
  EXPECT_EQ(session.requests().size(), 2u);

  // serve checks its key over TLS as well, and stops when the certificate is not trusted.
  std::vector<std::string> serve_args{"serve",
                                      "--listen",
                                      "127.0.0.1:0",
                                      "--server",
                                      https,
                                      "--api-key-file",
                                      (relay_dir / "key").string()};
  {
    std::vector<std::string> args = serve_args;
    args.insert(args.end(), {"--ca-file", (relay_dir / "ca.pem").string()});
    test::Process relay(binary_beside_server("varnhold-relay"), args, relay_dir.path());
    auto line = relay.wait_for_stdout_line("Serving joins on", 10s);
    EXPECT_TRUE(line) << relay.err();
    EXPECT_TRUE(relay.out().starts_with("Varnhold at " + https +
                                        " accepted the API key of bot, who may use 1 account\n"))
        << relay.out();
  }
  {
    std::vector<std::string> args = serve_args;
    args.insert(args.end(), {"--ca-file", (relay_dir / "other-ca.pem").string()});
    test::Process relay(binary_beside_server("varnhold-relay"), args, relay_dir.path());
    EXPECT_EQ(relay.wait_exit(10s), 1);
    EXPECT_TRUE(relay.err().starts_with("varnhold-relay: cannot reach Varnhold at " + https +
                                        ": TLS handshake failed: certificate verify failed"))
        << relay.err();
  }
}

TEST_F(RelayServe, ListensOnLoopbackOnly) {
  std::ofstream(relay_dir / "key") << bot_key << "\n";
  for (const char* address : {"0.0.0.0:0", "192.0.2.1:0", "example.com:0", "[::]:0"}) {
    test::Process relay(binary_beside_server("varnhold-relay"),
                        {"serve", "--listen", address, "--server", server_url, "--api-key-file",
                         (relay_dir / "key").string()},
                        relay_dir.path());
    EXPECT_EQ(relay.wait_exit(10s), 2) << address;
    EXPECT_NE(relay.err().find("--listen must be a loopback address"), std::string::npos)
        << relay.err();
    EXPECT_EQ(relay.out(), "");
  }
}

// What a web page can make a browser send (a text/plain form, a no-cors
// fetch, a preflight, a request to a rebound DNS name) is refused before the
// tunnel opens; what a program sends gets through. Every case carries a valid
// join of a held account, so one that slipped through would reach the
// session server.
TEST_F(RelayServe, RefusesWhatABrowserCanSend) {
  std::uint16_t relay = start_relay(bot_key);
  ASSERT_NE(relay, 0);
  const std::string port = std::to_string(relay);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields json = {{"Content-Type", "application/json"}};
  struct Case {
    std::string what;
    Fields fields;  // after Host, unless `own_host`
    unsigned status;
    std::string error;
    std::string message_part;
    bool own_host = false;
    std::string method = "POST";
  };
  const std::string browser = "requests from web pages are refused";
  const std::string media = "must be sent with Content-Type: application/json";
  const std::string misdirected = "answers only requests for 127.0.0.1:" + port;
  const std::vector<Case> cases = {
      {"a program", json, 204, "", ""},
      {"a program, type with parameters and in capitals",
       {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Sec-Fetch-Site", "none"}},
       204,
       "",
       ""},
      {"localhost",
       {{"Host", "LOCALHOST:" + port}, {"Content-Type", "application/json"}},
       204,
       "",
       "",
       true},
      // The body type: what forms and no-cors fetches send.
      {"text/plain form",
       {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}},
       415,
       "UnsupportedMediaTypeException",
       media},
      {"text/plain",
       {{"Content-Type", "text/plain;charset=UTF-8"}},
       415,
       "UnsupportedMediaTypeException",
       media},
      {"urlencoded",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       415,
       "UnsupportedMediaTypeException",
       media},
      {"multipart",
       {{"Content-Type", "multipart/form-data; boundary=x"}},
       415,
       "UnsupportedMediaTypeException",
       media},
      {"no type", {}, 415, "UnsupportedMediaTypeException", media},
      {"two types",
       {{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}},
       415,
       "UnsupportedMediaTypeException",
       media},
      // Marks of a browser.
      {"foreign Origin",
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
       403,
       "ForbiddenOperationException",
       browser},
      {"Origin null",
       {{"Content-Type", "application/json"}, {"Origin", "null"}},
       403,
       "ForbiddenOperationException",
       browser},
      {"the relay's own Origin",
       {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:" + port}},
       403,
       "ForbiddenOperationException",
       browser},
      {"empty Origin",
       {{"Content-Type", "application/json"}, {"Origin", ""}},
       403,
       "ForbiddenOperationException",
       browser},
      {"Sec-Fetch-Site cross-site",
       {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "ForbiddenOperationException",
       browser},
      {"Sec-Fetch-Site same-origin",
       {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}},
       403,
       "ForbiddenOperationException",
       browser},
      {"Sec-Fetch-Site none, then same-site",
       {{"Content-Type", "application/json"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-Site", "same-site"}},
       403,
       "ForbiddenOperationException",
       browser},
      {"preflight",
       {{"Origin", "http://evil.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"}},
       405,
       "MethodNotAllowedException",
       "use POST",
       false,
       "OPTIONS"},
      // Host: a rebound DNS name, another port, none.
      {"rebound name",
       {{"Host", "evil.example:" + port}, {"Content-Type", "application/json"}},
       421,
       "MisdirectedRequestException",
       misdirected,
       true},
      {"another port",
       {{"Host", "127.0.0.1:" + std::to_string(relay + 1)}, {"Content-Type", "application/json"}},
       421,
       "MisdirectedRequestException",
       misdirected,
       true},
      {"no port",
       {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}},
       421,
       "MisdirectedRequestException",
       misdirected,
       true},
      {"another loopback address",
       {{"Host", "127.0.0.2:" + port}, {"Content-Type", "application/json"}},
       421,
       "MisdirectedRequestException",
       misdirected,
       true},
      {"no Host", json, 421, "MisdirectedRequestException", misdirected, true},
      {"two Hosts",
       {{"Host", "127.0.0.1:" + port},
        {"Host", "evil.example:" + port},
        {"Content-Type", "application/json"}},
       421,
       "MisdirectedRequestException",
       misdirected,
       true},
      {"rebound name, preflight",
       {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}},
       421,
       "MisdirectedRequestException",
       misdirected,
       true,
       "OPTIONS"},
  };
  std::size_t joins = 0;
  for (const Case& c : cases) {
    ClientRequest request(c.method, "/session/minecraft/join",
                          c.method == "POST" ? join_body("t", account, "abc") : "", c.fields);
    ClientResponse response = post(relay, request, !c.own_host);
    EXPECT_FALSE(has_cors_header(response)) << c.what;
    if (c.status == 204) {
      EXPECT_EQ(response.status, 204u) << c.what << ": " << response.body;
      ++joins;
    } else {
      expect_failure(response, c.status, c.error, c.message_part, c.what);
      if (c.status == 405) {
        EXPECT_EQ(response.header("allow"), "POST") << c.what;
      }
    }
    // Refused before the tunnel: the session server saw only the programs' joins.
    EXPECT_EQ(session.requests().size(), joins) << c.what;
  }
}

// A connection over --max-connections is told so and closed; the ones within
// it are still served, and a closed one frees its place.
TEST_F(RelayServe, CapsOpenConnections) {
  std::uint16_t relay = start_relay(bot_key, {"--max-connections", "2"});
  ASSERT_NE(relay, 0);
  const ClientRequest other_path("GET", "/elsewhere");
  auto first = std::make_unique<test::H1Client>(relay, 10s);
  test::H1Client second(relay, 10s);
  test::H1Client third(relay, 10s);
  expect_failure(exchange(third, relay, join_request(join_body("t", account, "abc"))), 503,
                 "ServiceUnavailableException",
                 "already has 2 connections open, its limit (--max-connections)", "third");
  EXPECT_TRUE(third.wait_closed(5s));
  EXPECT_EQ(exchange(*first, relay, other_path).status, 404u);
  EXPECT_EQ(exchange(second, relay, other_path).status, 404u);
  // A refused client does not keep one of the places.
  EXPECT_TRUE(second.wait_closed(5s));
  EXPECT_TRUE(session.requests().empty());

  first.reset();
  // The relay frees the place once it sees the close; until then it refuses.
  unsigned status = 0;
  test::eventually(
      [&] {
        test::H1Client next(relay, 10s);
        status = exchange(next, relay, join_request(join_body("t", account, "abc"))).status;
        return status != 503;
      },
      10s);
  EXPECT_EQ(status, 204u);
  EXPECT_EQ(session.requests().size(), 1u);
}

// Joins beyond --max-waiting-joins behind the running one are answered 503 at
// once and never reach Varnhold.
TEST_F(RelayServe, CapsWaitingJoins) {
  // A stand-in for Varnhold that holds every switch until released, then
  // refuses the key.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<test::Gate>();
  test::TestServer holding(
      [arrived, released](http::Request& request) -> boost::asio::awaitable<http::Response> {
        if (auto user = session_answer(request)) co_return std::move(*user);
        // Copies in the frame: the lambda need not outlive the first suspension.
        const auto release = released;
        ++*arrived;
        co_await release->wait(20s);
        co_return http::make_response(http::bhttp::status::unauthorized);
      });
  std::uint16_t relay = start_relay(bot_key, {"--max-waiting-joins", "1"},
                                    "http://127.0.0.1:" + std::to_string(holding.port()));
  ASSERT_NE(relay, 0);

  std::vector<ClientResponse> responses(3);
  std::atomic<int> finished = 0;
  std::vector<std::thread> clients;
  auto start = [&](std::size_t i) {
    clients.emplace_back([&, i] {
      responses[i] = post(relay, join_request(join_body("t", account, "hash" + std::to_string(i))));
      ++finished;
    });
  };
  start(0);
  ASSERT_TRUE(test::eventually([&] { return arrived->load() == 1; }, 20s))
      << "the first join holds the turn";
  // One of these waits behind the first, the other finds the queue full.
  start(1);
  start(2);
  const bool one_refused = test::eventually([&] { return finished.load() == 1; }, 20s);
  released->open();
  for (auto& client : clients) client.join();
  ASSERT_TRUE(one_refused);

  expect_failure(responses[0], 403, "ForbiddenOperationException", "(HTTP 401)", "running");
  std::size_t full = 0;
  for (std::size_t i = 1; i < responses.size(); ++i) {
    if (responses[i].status == 503) {
      ++full;
      expect_failure(responses[i], 503, "ServiceUnavailableException",
                     "the queue of joins waiting for this relay's API key is full (1 wait",
                     "over the queue");
    } else {
      expect_failure(responses[i], 403, "ForbiddenOperationException", "(HTTP 401)", "waited");
    }
  }
  EXPECT_EQ(full, 1u);
  EXPECT_EQ(arrived->load(), 2) << "the refused join never reached Varnhold";
}

// With the activity record on, a refused join's sentence ends with what the
// session server said, read from the record by the join's id, in both modes.
// (Without the record, the test above shows the sentence as it always was.)
TEST_F(RelayServe, ARefusedJoinSaysWhyWhenTheRecordIsOn) {
  server.reset();
  std::ofstream(server_dir / "config.toml") << "host = \"127.0.0.1\"\nport = 0\nactivity = true\n";
  start_server();
  const std::uint16_t bot = start_relay(bot_key);
  ASSERT_NE(bot, 0);
  const std::string refusal =
      R"({"error":"ForbiddenOperationException","errorMessage":"Invalid token."})";
  const std::string expected =
      "Varnhold could not join the server: the session server refused the join "
      "(VARNHOLD/1 ERROR status): HTTP/1.1 403 Forbidden: " +
      refusal;
  session.answer("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(refusal.size()) + "\r\n\r\n" + refusal);
  auto error_body =
      nlohmann::json::parse(post(bot, join_request(join_body("t", account, "abc"))).body);
  EXPECT_EQ(error_body["errorMessage"], expected);

  const fs::path key_file = relay_dir / "one-shot-key";
  std::ofstream(key_file) << bot_key << "\n";
  test::Process once(
      binary_beside_server("varnhold-relay"),
      {"--server", server_url, "--uuid", account, "--server-id", "abc", "--session-server",
       "127.0.0.1:" + std::to_string(session.port()), "--api-key-file", key_file.string()},
      relay_dir.path());
  EXPECT_EQ(once.wait_exit(20s), 1) << once.err();
  EXPECT_EQ(once.out(), expected + "\n");
}

}  // namespace
}  // namespace varnhold
