// The activity record through the API against the real route table, real
// sockets, the scripted sign-in services and a TLS session server: which
// requests are events and which are not, what each user may read, paging,
// refused parameters, the join id from the 101 answer to the record, and a
// database that holds no secret the test used.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity/activity_record.hpp"
#include "app/activity_handler.hpp"
#include "app/tunnel_handler.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/fake_session_server.hpp"
#include "integration/app/app_fixture.hpp"
#include "support/state_files.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using nlohmann::json;

// An account bob may use whose tokens have all expired, and carol, who may
// use nothing.
const std::string stale_uuid = "5ca1e5ca1e5ca1e5ca1e5ca1e5ca1e00";
// 8 letters plus 32 make a key of 40 bytes, inside the 32 to 256 bytes that a login demands, so
// carol's logins reach the lookup.
const std::string activity_carol_key = "CarolKey" + std::string(32, 'c');

// Every token the tests put anywhere, to look for in the database file.
const std::vector<std::string> stored_tokens = {
    "BobMsaAccessQ7x",   "BobMsaRefreshQ7x",   "BobXblTokenQ7x", "BobMinecraftQ7x",
    "StaleMsaAccessQ7x", "StaleMsaRefreshQ7x", "StaleXblQ7x",    "StaleMinecraftQ7x"};

// The token strings set here are spelled out again in stored_tokens. Change both together:
// otherwise TheFileHoldsNoSecret would search the database for a string that no account holds and
// pass without having checked the real one.
std::vector<CachedAccount> activity_accounts() {
  CachedAccount bob = account_record(bob_account, "Bob");
  bob.msa.data.access_token = "BobMsaAccessQ7x";
  bob.msa.data.refresh_token = "BobMsaRefreshQ7x";
  bob.xbl.data.token = "BobXblTokenQ7x";
  bob.mca.data.access_token = "BobMinecraftQ7x";
  // With this token still valid, a join as bob needs no renewal.
  // AJoinIdLeadsFromThe101ToTheJoinsEvents relies on that: it expects exactly one event under the
  // join id, while a join with the stale account yields two.
  bob.mca.expires_at = 4102444800;  // 2100
  CachedAccount stale = account_record(stale_uuid, "Stale");
  stale.msa.data.access_token = "StaleMsaAccessQ7x";
  stale.msa.data.refresh_token = "StaleMsaRefreshQ7x";
  stale.xbl.data.token = "StaleXblQ7x";
  stale.mca.data.access_token = "StaleMinecraftQ7x";
  return {bob, stale};
}

// The lists of accounts decide what the reading tests expect: bob sees events of both his accounts
// whoever caused them, and carol, with an empty list, sees no more than her own.
std::vector<UserEntry> activity_users() {
  return {{"admin", admin_key, {}, true},
          {"bob", bob_key, {bob_account, stale_uuid}, false},
          {"carol", activity_carol_key, {}, false}};
}

// The app with the record on, the sign-in services and a session server.
struct RecordedApp {
  // The order of the members matters. The session server takes its certificate authority from
  // services, the record opens a file inside record_dir, and app comes last so that it is
  // destroyed first, while the services, the directory and the record it uses still exist.
  FakeServices services;
  FakeSessionServer session{services.ca};
  TempDir record_dir;
  // Held through a shared pointer because the app gets it too; a test can still reach the record
  // directly, as TheFileHoldsNoSecret does to wait for its writes.
  std::shared_ptr<ActivityRecord> record =
      std::make_shared<ActivityRecord>(ActivityOptions{.path = record_dir / "activity.sqlite3"});
  std::unique_ptr<TestApp> app;

  RecordedApp() {
    app = std::make_unique<TestApp>(activity_users(), activity_accounts(), [&](AppState& state) {
      // A copy of the fake services' settings, so the sign-in part stays as they set it up. The
      // lines below add the session server's name and, as trusted root, the authority that
      // FakeSessionServer was built with; without that root the app's TLS handshake with it would
      // fail.
      Settings settings = services.settings;
      settings.session_server_host = std::string(session_server_test_host);
      settings.session_server_roots_pem = services.ca.certificate_pem();
      state.settings = std::make_shared<const Settings>(std::move(settings));
      state.http_client = services.client;
      wire_events(state, record);
    });
  }

  ClientResponse call(const std::string& method, const std::string& target, Headers headers = {},
                      std::string body = {}) {
    return app->send(request(method, target, std::move(headers), std::move(body)));
  }
  // The events of a page, as the API answers them.
  json page(const std::string& query, const std::string& key = admin_key) {
    auto response = call("GET", "/api/activity" + query, {bearer(key)});
    EXPECT_EQ(response.status, 200u) << response.body;
    EXPECT_EQ(response.header("content-type"), "application/json");
    return json::parse(response.body);
  }
  // Keeps the order of the answer, newest first, so expected lists in the tests read backwards
  // from the order of the calls.
  std::vector<std::string> kinds(const std::string& query, const std::string& key = admin_key) {
    std::vector<std::string> out;
    const json answer = page(query, key);  // a loop over a temporary's member would dangle
    for (const json& event : answer["events"]) out.push_back(event["kind"]);
    return out;
  }
};

// Seven calls, four events: the login, two failed logins and the logout by cookie. The page lists
// the newest first, so events[0] is the last call made and events[3] the first.
TEST(ActivityApi, LoginsAndSessionLogoutsAreEventsKeyCallsAreNot) {
  RecordedApp env;
  auto login = env.call("POST", "/api/login", {}, R"({"api_key":")" + admin_key + R"("})");
  ASSERT_EQ(login.status, 200u);
  const std::string token = session_token_of(login).value();
  // The two wrong keys fail at different points. "Nobody" and 34 letters are 40 bytes, long enough
  // to be looked up and not found; "short" is refused for its length. Both answer 401, and the
  // difference shows in the recorded reason alone.
  EXPECT_EQ(
      env.call("POST", "/api/login", {}, R"({"api_key":"Nobody)" + std::string(34, 'n') + R"("})")
          .status,
      401u);
  EXPECT_EQ(env.call("POST", "/api/login", {}, R"({"api_key":"short"})").status, 401u);
  // Calls made with a key, a logout with a key among them, are no events.
  EXPECT_EQ(env.call("GET", "/api/get_accounts", {bearer(bob_key)}).status, 200u);
  EXPECT_EQ(env.call("POST", "/api/logout", {bearer(bob_key)}).status, 204u);
  EXPECT_EQ(env.call("GET", "/api/session", {cookie(token)}).status, 200u);
  EXPECT_EQ(env.call("POST", "/api/logout", {cookie(token)}).status, 204u);

  json events = env.page("")["events"];
  ASSERT_EQ(events.size(), 4u) << events.dump();
  EXPECT_EQ(events[0]["kind"], "logout");
  EXPECT_EQ(events[0]["user"], "admin");
  EXPECT_EQ(events[0]["client_address"], "127.0.0.1");
  EXPECT_EQ(events[1]["kind"], "login-failed");
  EXPECT_EQ(events[1]["reason"], "the key is not 32 to 256 bytes long");
  // A key that matched nobody leaves no name to record, so the member is absent, not empty.
  EXPECT_FALSE(events[1].contains("user"));
  EXPECT_EQ(events[2]["kind"], "login-failed");
  EXPECT_EQ(events[2]["reason"], "no user has this key");
  EXPECT_EQ(events[3]["kind"], "login");
  EXPECT_EQ(events[3]["user"], "admin");
  EXPECT_EQ(events[3]["outcome"], "200");
  // Members in a fixed order, absent ones left out.
  auto raw = env.call("GET", "/api/activity?limit=1&kind=login", {bearer(admin_key)});
  // Checked on the raw text because nlohmann::json sorts the members of an object by name, so a
  // parsed page no longer shows the order they were sent in. The filter matters too: both failed
  // logins are newer than the login, so a `kind` that matched by prefix would return one of them
  // under limit=1.
  EXPECT_TRUE(raw.body.starts_with(R"({"events":[{"id":)")) << raw.body;
  EXPECT_NE(raw.body.find(R"(,"kind":"login","user":"admin","client_address":"127.0.0.1",)"
                          R"("outcome":"200")"),
            std::string::npos)
      << raw.body;
}

TEST(ActivityApi, ChangesOfUsersAndAccounts) {
  RecordedApp env;
  // A new name makes this call an addition: one account and a key of 7 + 33 = 40 bytes, recorded
  // as "admin=false accounts=1 new_key=yes".
  ASSERT_EQ(env.call("POST", "/api/add_user", {bearer(admin_key)},
                     R"({"username":"dave","api_key":"DaveKey)" + std::string(33, 'd') +
                         R"(","uuids":[")" + bob_account + R"("]})")
                .status,
            200u);
  // The same name again makes it a change. The body leaves out `uuids` and `api_key`: the missing
  // list counts as empty, hence accounts=0, while the missing key is recorded as new_key=no.
  ASSERT_EQ(
      env.call("POST", "/api/add_user", {bearer(admin_key)}, R"({"username":"dave","admin":true})")
          .status,
      200u);
  ASSERT_EQ(env.call("DELETE", "/api/remove_user?name=dave", {bearer(admin_key)}).status, 200u);
  ASSERT_EQ(
      env.call("DELETE", "/api/remove_account?uuid=" + stale_uuid, {bearer(admin_key)}).status,
      200u);
  // Refused changes are no events.
  EXPECT_EQ(env.call("DELETE", "/api/remove_user?name=nobody", {bearer(admin_key)}).status, 404u);
  EXPECT_EQ(env.call("POST", "/api/add_user", {bearer(bob_key)}, R"({"username":"x"})").status,
            403u);

  json events = env.page("")["events"];
  ASSERT_EQ(events.size(), 4u) << events.dump();
  EXPECT_EQ(events[0]["kind"], "account-removed");
  EXPECT_EQ(events[0]["account_uuid"], stale_uuid);
  EXPECT_EQ(events[0]["account_name"], "Stale");
  EXPECT_EQ(events[1]["kind"], "user-removed");
  EXPECT_EQ(events[1]["subject_user"], "dave");
  EXPECT_EQ(events[2]["kind"], "user-changed");
  EXPECT_EQ(events[2]["outcome"], "admin=true accounts=0 new_key=no");
  EXPECT_EQ(events[3]["kind"], "user-added");
  EXPECT_EQ(events[3]["outcome"], "admin=false accounts=1 new_key=yes");
  // `user` is whoever made the change; the user it was made to, dave, stands in `subject_user`.
  for (const json& event : events) EXPECT_EQ(event["user"], "admin");
}

// Renewals are events of the account and of whoever caused them: bob reads
// every event of his accounts, and addresses only on his own.
TEST(ActivityApi, UsersReadTheirOwnAndTheirAccountsEvents) {
  RecordedApp env;
  // Refreshing the Microsoft token now gets invalid_grant each time, so both certificate calls for
  // the stale account end in a failed renewal and a 500, the first caused by admin and the second
  // by bob.
  env.services.server.on("POST", "/oauth20_token.srf", [](const RecordedRequest&) {
    return json_response(400, R"({"error":"invalid_grant"})");
  });
  EXPECT_EQ(env.call("POST", "/api/certificates?uuid=" + stale_uuid, {bearer(admin_key)}).status,
            500u);
  EXPECT_EQ(env.call("POST", "/api/certificates?uuid=" + stale_uuid, {bearer(bob_key)}).status,
            500u);
  ASSERT_EQ(
      env.call("POST", "/api/login", {}, R"({"api_key":")" + activity_carol_key + R"("})").status,
      200u);
  ASSERT_EQ(env.call("POST", "/api/login", {}, R"({"api_key":")" + bob_key + R"("})").status, 200u);

  // The administrator sees four events, newest first: bob's login, carol's login, then bob's
  // failed renewal and admin's.
  EXPECT_EQ(env.kinds(""), (std::vector<std::string>{"login", "login", "token-renewal-failed",
                                                     "token-renewal-failed"}));
  json bob_sees = env.page("", bob_key)["events"];
  // One fewer than the administrator sees: carol's login concerns neither bob nor an account of
  // his.
  ASSERT_EQ(bob_sees.size(), 3u) << bob_sees.dump();
  EXPECT_EQ(bob_sees[0]["kind"], "login");
  EXPECT_EQ(bob_sees[0]["client_address"], "127.0.0.1");
  EXPECT_EQ(bob_sees[1]["user"], "bob");
  EXPECT_EQ(bob_sees[1]["client_address"], "127.0.0.1");
  EXPECT_EQ(bob_sees[1]["request"], "certificates");
  EXPECT_EQ(bob_sees[1]["account_uuid"], stale_uuid);
  EXPECT_NE(bob_sees[1]["reason"].get<std::string>().find("did not renew the Microsoft sign-in"),
            std::string::npos)
      << bob_sees[1];
  // The renewal admin caused is shown because the account is on bob's list, and so is admin's
  // name, but the address admin called from is left out.
  EXPECT_EQ(bob_sees[2]["user"], "admin");
  EXPECT_FALSE(bob_sees[2].contains("client_address"));
  // Asking for someone else's events gives only those of bob's accounts.
  EXPECT_EQ(env.kinds("?user=admin", bob_key), std::vector<std::string>{"token-renewal-failed"});
  // The record does hold a login by carol. Bob gets an empty page with status 200, not a refusal.
  EXPECT_EQ(env.kinds("?user=carol", bob_key), std::vector<std::string>{});
  // carol may use no account: her own login, nothing else.
  EXPECT_EQ(env.kinds("", activity_carol_key), std::vector<std::string>{"login"});
  // The record's state is shown to everyone; SQLite's words only to administrators.
  json record = env.page("", bob_key)["record"];
  EXPECT_EQ(record["writable"], true);
  EXPECT_EQ(record["dropped"], 0);
  EXPECT_EQ(record["write_failures"], 0);
}

TEST(ActivityApi, ASuccessfulRenewalNamesWhoAndWhatCausedIt) {
  RecordedApp env;
  // The new token must differ from the stored ones, since TheFileHoldsNoSecret looks for this same
  // string by name.
  env.services.script_chain(stale_uuid, "RenewedMinecraftQ7x", "Stale");
  auto answer = env.call("POST", "/api/certificates?uuid=" + stale_uuid, {bearer(bob_key)});
  // Rules out just the 500 that a failed renewal gives in the test above. This test is about the
  // event, so it does not pin down which other status the call ends with.
  EXPECT_NE(answer.status, 500u);
  json events = env.page("?kind=token-renewed")["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["user"], "bob");
  EXPECT_EQ(events[0]["request"], "certificates");
  EXPECT_EQ(events[0]["account_name"], "Stale");
  EXPECT_TRUE(events[0].contains("duration_ms"));
}

TEST(ActivityApi, PagesByCursor) {
  RecordedApp env;
  // 23 logins at 10 a page make pages of 10, 10 and 3, so the last one is partly filled.
  for (int i = 0; i < 23; ++i) {
    ASSERT_EQ(env.call("POST", "/api/login", {}, R"({"api_key":")" + bob_key + R"("})").status,
              200u);
  }
  std::vector<std::int64_t> ids;
  std::string query = "?limit=10";
  int pages = 0;
  // The break comes before the increment, so `pages` ends as the index of the last page: 0 and 1
  // carry a cursor, 2 has null. If the cursor never became null, the bound of 10 would end the
  // loop and the check for 2 would fail instead of the test hanging.
  for (; pages < 10; ++pages) {
    json page = env.page(query);
    for (const json& event : page["events"]) ids.push_back(event["id"]);
    if (page["next_cursor"].is_null()) break;
    // The new query replaces the old one whole, so the limit has to be repeated beside the cursor.
    query = "?limit=10&cursor=" + page["next_cursor"].get<std::string>();
  }
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(ids.size(), 23u);
  // Strictly falling ids across page borders mean that no event came twice; together with the
  // count of 23, none was skipped either.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i], ids[i - 1]);
}

TEST(ActivityApi, BadParametersAre422InTheHouseShape) {
  RecordedApp env;
  // `body` is the beginning of the expected answer, not the whole of it: the 400 cases go on with
  // details that are not fixed here.
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  // Bounds are tried from just outside: 0 and 501 around 1 to 500, 65 letters against 64 bytes.
  // The call after the loop shows that 500 itself is accepted. A parameter that is present but
  // empty is refused, not taken as absent. 422 is for a value that was read but breaks a rule, 400
  // for a query string that could not be read, such as a repeated name or a broken percent escape.
  const std::vector<Case> cases = {
      {"?limit=0", 422, "Invalid query parameter: `limit` must be a whole number from 1 to 500"},
      {"?limit=501", 422, "Invalid query parameter: `limit` must be a whole number from 1 to 500"},
      {"?limit=ten", 422, "Invalid query parameter: `limit` must be a whole number from 1 to 500"},
      {"?limit=-1", 422, "Invalid query parameter: `limit` must be a whole number from 1 to 500"},
      {"?kind=join,nope", 422,
       "Invalid query parameter: `kind` holds \"nope\", which is no kind of event"},
      {"?kind=", 422, "Invalid query parameter: `kind` holds \"\", which is no kind of event"},
      {"?account=Steve", 422, "Invalid query parameter: `account` must be an account UUID"},
      {"?since=yesterday", 422,
       "Invalid query parameter: `since` must be an RFC 3339 date and time, e.g. "
       "2025-03-01T12:00:00Z"},
      {"?since=2025-03-02T00:00:00Z&until=2025-03-01T00:00:00Z", 422,
       "Invalid query parameter: `since` is later than `until`"},
      {"?cursor=abc", 422,
       "Invalid query parameter: `cursor` must be a `next_cursor` of an earlier page"},
      {"?cursor=12-", 422,
       "Invalid query parameter: `cursor` must be a `next_cursor` of an earlier page"},
      {"?user=", 422, "Invalid query parameter: `user` must be 1 to 64 bytes"},
      {"?user=" + std::string(65, 'u'), 422,
       "Invalid query parameter: `user` must be 1 to 64 bytes"},
      {"?join_id=", 422,
       "Invalid query parameter: `join_id` must be 1 to 64 printable ASCII characters"},
      // What the query reader refuses keeps its own answer.
      {"?limit=1&limit=2", 400, "Failed to deserialize query string: "},
      {"?user=%zz", 400, "Failed to deserialize query string: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto response = env.call("GET", "/api/activity" + c.query, {bearer(bob_key)});
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.body.starts_with(c.body)) << response.body;
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  }
  // Parameters it does not know are ignored, as everywhere.
  EXPECT_EQ(env.call("GET", "/api/activity?colour=red&limit=500&since=2025-03-01T12:00:00Z",
                     {bearer(bob_key)})
                .status,
            200u);
}

// A relay that keeps the 101 answer: relays until the result line and the close.
struct JoinRun {
  // The HTTP status of a declined upgrade; stays 0 when the WebSocket opened.
  unsigned refused = 0;
  std::string join_id;  // from the 101 answer
  // The last text message from the app; empty if none came before the close or the time limit.
  std::string line;
};

// Plays the client of a join. It opens a WebSocket to the app, then a plain TCP connection to the
// session server, and passes bytes between them: binary messages carry the TLS stream, which the
// relay neither ends nor reads, and a text message carries the result line. A declined upgrade
// returns early with `refused` set, before the session server is contacted.
JoinRun join_through(std::uint16_t app_port, std::uint16_t session_port, const std::string& target,
                     const Headers& headers) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  asio::ip::tcp::socket upstream(io);
  JoinRun run;
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), app_port});
  // Must be set before the handshake, since it edits the upgrade request; this is how the bearer
  // key or the session cookie reaches the app.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  beast::error_code ec;
  // This overload keeps the HTTP answer in `response` whether or not the upgrade succeeds: a
  // refusal gives its status, a 101 the header with the join id. Taking an error code matters as
  // well, because the other form would throw on a refusal.
  ws.handshake(response, "127.0.0.1", target, ec);
  if (ec) {
    run.refused = response.result_int();
    return run;
  }
  // An absent header reads as an empty string, so tests check the id before they filter by it.
  run.join_id = std::string(response[join_id_header]);
  upstream.connect({asio::ip::make_address("127.0.0.1"), session_port});
  // App to session server. Both lambdas are named locals because their coroutines use the captures
  // through the closure, which must outlive them; spawning from a temporary would leave them
  // dangling.
  auto down = [&]() -> asio::awaitable<void> {
    beast::error_code e;
    for (;;) {
      // A fresh buffer for each message: async_read appends, so a shared one would send earlier
      // bytes again.
      beast::flat_buffer message;
      co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, e));
      if (e) break;
      if (ws.got_text()) {
        run.line = beast::buffers_to_string(message.data());
        continue;
      }
      // An error here does not end the loop; the next read overwrites it. The session server may
      // already have closed while the result line is still to come, and that line must not be
      // lost.
      co_await asio::async_write(upstream, message.data(),
                                 asio::redirect_error(asio::use_awaitable, e));
    }
    upstream.close(e);
    // Ends run_for as soon as the app has closed the WebSocket, even if the other direction is
    // still waiting.
    io.stop();
  };
  // Session server to app, one binary message for each read. This is the sole writer on the
  // WebSocket and `down` the sole reader, which Beast permits at the same time; one thread runs
  // both, so no lock is needed.
  auto up = [&]() -> asio::awaitable<void> {
    std::array<char, 16384> chunk;
    beast::error_code e;
    for (;;) {
      auto space = asio::buffer(chunk);
      const std::size_t n =
          co_await upstream.async_read_some(space, asio::redirect_error(asio::use_awaitable, e));
      // The session server closing ends this direction only; `down` keeps reading for the result
      // line.
      if (e) co_return;
      // Beast sends text messages unless told otherwise, and these are raw TLS bytes.
      ws.binary(true);
      auto out = asio::buffer(chunk.data(), n);
      co_await ws.async_write(out, asio::redirect_error(asio::use_awaitable, e));
      if (e) co_return;
    }
  };
  asio::co_spawn(io, down(), asio::detached);
  asio::co_spawn(io, up(), asio::detached);
  // A join that never finishes returns after 20 seconds, with whatever line has arrived, so the
  // test fails on its comparison instead of hanging.
  io.run_for(20s);
  return run;
}

TEST(ActivityApi, AJoinIdLeadsFromThe101ToTheJoinsEvents) {
  RecordedApp env;
  // The address is sent percent-encoded, %3A for the colon, and the record is expected to hold it
  // decoded.
  const std::string target = "/api/authenticate?uuid=" + bob_account +
                             "&server_id=abc&server_address=mc.example.org%3A25565";
  JoinRun ok = join_through(env.app->port(), env.session.port(), target, {bearer(bob_key)});
  EXPECT_EQ(ok.line, "VARNHOLD/1 OK");
  ASSERT_EQ(ok.join_id.size(), 20u) << ok.join_id;

  json events = env.page("?join_id=" + ok.join_id, bob_key)["events"];
  ASSERT_EQ(events.size(), 1u) << events.dump();
  const json& join = events[0];
  EXPECT_EQ(join["kind"], "join");
  EXPECT_EQ(join["user"], "bob");
  EXPECT_EQ(join["account_uuid"], bob_account);
  EXPECT_EQ(join["account_name"], "Bob");
  EXPECT_EQ(join["client_address"], "127.0.0.1");
  EXPECT_EQ(join["server_id"], "abc");
  EXPECT_EQ(join["server_address"], "mc.example.org:25565");
  EXPECT_EQ(join["outcome"], "VARNHOLD/1 OK");
  EXPECT_EQ(join["join_id"], ok.join_id);
  EXPECT_TRUE(join.contains("duration_ms"));
  EXPECT_FALSE(join.contains("reason"));

  // A refusal: the session server's status and words, as the bot will want them.
  const std::string refusal =
      R"({"error":"ForbiddenOperationException","errorMessage":"Invalid session"})";
  // Replaces the session server's answer for the join that follows. Content-Length is computed
  // from the body, so rewording the refusal cannot leave the two out of step.
  env.session.answer(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(refusal.size()) + "\r\n\r\n" + refusal);
  JoinRun refused =
      join_through(env.app->port(), env.session.port(),
                   "/api/authenticate?uuid=" + bob_account + "&server_id=def", {bearer(bob_key)});
  // The relay is told just the word "status"; the status line and the body of the answer are found
  // in the event's `reason`, which the join id leads to.
  EXPECT_EQ(refused.line, "VARNHOLD/1 ERROR status");
  ASSERT_FALSE(refused.join_id.empty());
  EXPECT_NE(refused.join_id, ok.join_id);
  json failed = env.page("?join_id=" + refused.join_id, bob_key)["events"];
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["outcome"], "VARNHOLD/1 ERROR status");
  EXPECT_EQ(failed[0]["reason"], "HTTP/1.1 403 Forbidden: " + refusal);
  // The second target names no server address, so the member is left out.
  EXPECT_FALSE(failed[0].contains("server_address"));

  // carol may not use the account: its joins are not hers to read.
  EXPECT_TRUE(env.page("?join_id=" + ok.join_id, activity_carol_key)["events"].empty());
}

TEST(ActivityApi, ARenewalForAJoinCarriesTheJoinsId) {
  RecordedApp env;
  env.services.script_chain(stale_uuid, "RenewedMinecraftQ7x", "Stale");
  JoinRun run =
      join_through(env.app->port(), env.session.port(),
                   "/api/authenticate?uuid=" + stale_uuid + "&server_id=abc", {bearer(bob_key)});
  EXPECT_EQ(run.line, "VARNHOLD/1 OK");
  ASSERT_FALSE(run.join_id.empty());
  json events = env.page("?join_id=" + run.join_id)["events"];
  // The renewal happens before the join can finish, so with the newest first it stands second.
  // Both events carry the same id, and `request` tells that the join caused the renewal.
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(events[0]["kind"], "join");
  EXPECT_EQ(events[1]["kind"], "token-renewed");
  EXPECT_EQ(events[1]["request"], "join");
  EXPECT_EQ(events[1]["user"], "bob");
}

// Keys, session tokens, cookies and every account token the test used: none
// of them is anywhere in the database or its write-ahead log.
TEST(ActivityApi, TheFileHoldsNoSecret) {
  RecordedApp env;
  env.services.script_chain(stale_uuid, "RenewedMinecraftQ7x", "Stale");
  std::vector<std::string> secrets = stored_tokens;
  for (const std::string& key : {admin_key, bob_key, activity_carol_key}) secrets.push_back(key);
  // What the scripted renewal hands out. These strings exist only after the sign-in chain has run,
  // which the join with the stale account sets off below.
  secrets.insert(secrets.end(),
                 {"RenewedMinecraftQ7x", "ms-renewed", "rt-renewed", "xbl-new", "xsts-new"});
  auto login = env.call("POST", "/api/login", {}, R"({"api_key":")" + bob_key + R"("})");
  const std::string token = session_token_of(login).value();
  secrets.push_back(token);
  // 40 bytes, so it passes the length check and is turned down at the lookup; a rejected key must
  // not end up in the event's reason either.
  const std::string wrong_key = "WrongKeyZ9" + std::string(30, 'z');
  secrets.push_back(wrong_key);
  EXPECT_EQ(env.call("POST", "/api/login", {}, R"({"api_key":")" + wrong_key + R"("})").status,
            401u);
  // Joins once with the session cookie on the account that needs a renewal, and below once with a
  // key on the account that does not, so that new and stored tokens both pass through the code
  // that records events.
  EXPECT_EQ(join_through(env.app->port(), env.session.port(),
                         "/api/authenticate?uuid=" + stale_uuid + "&server_id=abc", {cookie(token)})
                .line,
            "VARNHOLD/1 OK");
  EXPECT_EQ(
      join_through(env.app->port(), env.session.port(),
                   "/api/authenticate?uuid=" + bob_account + "&server_id=abc", {bearer(bob_key)})
          .line,
      "VARNHOLD/1 OK");
  EXPECT_EQ(env.call("POST", "/api/logout", {cookie(token)}).status, 204u);
  ASSERT_GE(env.page("")["events"].size(), 5u);
  // Pending writes must have reached the disk before the files are read, or a secret still on its
  // way there would be missed.
  ASSERT_TRUE(env.record->wait_idle(10s));

  std::string bytes;
  // SQLite keeps recent commits in the -wal file until a checkpoint moves them into the main one,
  // so both are searched. The log may not exist, hence the check.
  for (const char* name : {"activity.sqlite3", "activity.sqlite3-wal"}) {
    const auto path = env.record_dir / name;
    if (std::filesystem::exists(path)) bytes += read_file(path);
  }
  ASSERT_NE(bytes.find("VARNHOLD/1 OK"), std::string::npos);  // the events are in there
  for (const std::string& secret : secrets) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace varnhold::test
