// Requests that a foreign page can make with the browser's session cookie:
// the Origin rule for changes and protocol switches, and planted cookies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/auth.hpp"
#include "integration/app/app_fixture.hpp"

namespace varnhold::test {
namespace {

// Tests the origin comparison and the origin parser directly on tables of strings, then drives a
// TestApp over HTTP/1.1 and HTTP/2 to see the same rules applied to real requests. probes()
// supplies the requests to be guarded, and with_headers joins one set of credentials and one
// Origin to a copy of each. A 403 shows that the origin check stopped a probe, while the probe's
// own status shows that it got past. The cookie test at the end needs no Origin: it looks at how a
// session is chosen when several cookies name one.
TEST(SameOrigin, ComparesHostAndPort) {
  struct Case {
    std::string origin;
    std::string host;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://127.0.0.1", "127.0.0.1:8080", false},
      {"https://vault.example", "vault.example", true},
      {"http://vault.example", "vault.example", true},
      {"https://VAULT.example:443", "vault.EXAMPLE", true},
      {"http://vault.example:8443", "vault.example", false},
      {"https://vault.example", "vault.example:443", true},
      {"http://vault.example", "vault.example:443", false},
      {"https://evil.vault.example", "vault.example", false},
      {"https://vault.example.evil", "vault.example", false},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://[::1]:8080", "[::2]:8080", false},
      {"http://127.0.0.1:08080", "127.0.0.1:8080", true},
      {"null", "127.0.0.1:8080", false},
      {"", "127.0.0.1:8080", false},
      {"ws://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/path", "127.0.0.1:8080", false},
      {"http://127.0.0.1:", "127.0.0.1", false},
      {"http://:8080", ":8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
  }
}

// The expected status is what the handler answers once the origin check has let the request
// through. It must differ from 403, or a refusal and a pass would look alike.
struct Probe {
  std::string name;
  ClientRequest request;
  unsigned expected_same_origin;
};

// The protocol switch reaches the handler with a same-origin Origin and then
// stops at its empty server id, before any tunnel is admitted.
std::vector<Probe> probes() {
  Headers upgrade = {{"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                     {"Sec-WebSocket-Version", "13"}};
  // Both requests are invalid in themselves, one through its empty username and one through its
  // empty server_id. A probe that is let through thus ends in 400 and leaves no user behind, so
  // the loops can repeat it freely.
  return {
      {"POST /api/add_user",
       ClientRequest("POST", "/api/add_user", R"({"username":""})",
                     {{"Content-Type", "application/json"}}),
       400},
      {"upgrade",
       ClientRequest("GET", "/api/authenticate?uuid=ffffffffffffffffffffffffffffffff&server_id=",
                     "", upgrade),
       400},
  };
}

// Takes the request by value, so the shared probe stays unchanged for the next attempt. The extra
// headers go after those the probe already has and replace none of them.
ClientRequest with_headers(ClientRequest request, const Headers& extra) {
  request.headers.insert(request.headers.end(), extra.begin(), extra.end());
  return request;
}

TEST(CrossSite, ForeignOriginWithTheCookieIsRefusedBeforeAnything) {
  TestApp app;
  // The h1 client's own origin has no port and matches a Host without one, both meaning port 80,
  // although the app listens elsewhere. The h2 authority carries the real port, so there the
  // origin must name it too.
  for (Proto proto : {Proto::h1, Proto::h2}) {
    // What the clients send as Host / :authority.
    const std::string own =
        proto == Proto::h1 ? "http://127.0.0.1" : "http://127.0.0.1:" + std::to_string(app.port());
    for (const Probe& probe : probes()) {
      if (proto == Proto::h2 && probe.name == "upgrade") continue;  // no HTTP/1.1 upgrade on h2
      const std::string what = proto_name(proto) + " " + probe.name;
      // The same address on another port, another host altogether, and the opaque origin "null"
      // must all count as foreign.
      for (const std::string& foreign :
           {std::string("http://127.0.0.1:1"), std::string("https://attacker.example"),
            std::string("null")}) {
        auto response = app.send(
            proto,
            with_headers(probe.request, {cookie(app.session_for("admin")), {"Origin", foreign}}));
        EXPECT_EQ(response.status, 403u) << what << " from " << foreign;
      }
      auto same = app.send(
          proto, with_headers(probe.request, {cookie(app.session_for("admin")), {"Origin", own}}));
      EXPECT_EQ(same.status, probe.expected_same_origin) << what;
      // A missing Origin passes, unlike the literal "null" above, so the two cases must not be
      // folded into one.
      auto no_origin =
          app.send(proto, with_headers(probe.request, {cookie(app.session_for("admin"))}));
      EXPECT_EQ(no_origin.status, probe.expected_same_origin) << what;
      // Browsers never attach a bearer key on their own.
      auto bearer =
          app.send(proto, with_headers(probe.request, {{"Authorization", "Bearer " + admin_key},
                                                       {"Origin", "https://attacker.example"}}));
      EXPECT_EQ(bearer.status, probe.expected_same_origin) << what;
    }
    // Reading is left to the browser's own cross-origin rules.
    auto read = app.send(
        proto, with_headers(get("/api/session"), {cookie(app.session_for("bob")),
                                                  {"Origin", "https://attacker.example"}}));
    EXPECT_EQ(read.status, 200u) << proto_name(proto);
  }
  // Nothing was created by the refused requests.
  EXPECT_EQ(app.users_file().find("username = \"\""), std::string::npos);
}

// Published as https://vault.example: only that exact origin may change
// anything with the cookie; the plain-http origin of the same host may not.
TEST(CrossSite, PublicOriginIsComparedWithItsScheme) {
  // The hook sets the public origin on the app's state. From then on a request's Host no longer
  // decides what counts as the same origin.
  TestApp app(default_users(), {}, [](AppState& state) {
    state.public_origin = std::make_shared<const Origin>(*parse_origin("https://vault.example"));
  });
  for (Proto proto : {Proto::h1, Proto::h2}) {
    for (const Probe& probe : probes()) {
      if (proto == Proto::h2 && probe.name == "upgrade") continue;
      const std::string what = proto_name(proto) + " " + probe.name;
      const std::string own_host = "http://127.0.0.1:" + std::to_string(app.port());
      // The first three differ from the public origin in scheme, port and host in turn. own_host
      // is the address the client really talks to, and it is refused as well.
      for (const std::string& refused :
           {std::string("http://vault.example"), std::string("https://vault.example:8443"),
            std::string("https://evil.vault.example"), own_host, std::string("null")}) {
        auto response = app.send(
            proto,
            with_headers(probe.request, {cookie(app.session_for("admin")), {"Origin", refused}}));
        EXPECT_EQ(response.status, 403u) << what << " from " << refused;
      }
      // The second spelling becomes the same Origin after parsing: the host is lower-cased and 443
      // is the default port of https.
      for (const std::string& accepted :
           {std::string("https://vault.example"), std::string("https://VAULT.example:443")}) {
        auto response = app.send(
            proto,
            with_headers(probe.request, {cookie(app.session_for("admin")), {"Origin", accepted}}));
        EXPECT_EQ(response.status, probe.expected_same_origin) << what << " from " << accepted;
      }
    }
  }
}

TEST(Origins, ParseAsBrowsersSendThem) {
  // The values in order are whether the scheme is https, the lower-cased host, whether the host
  // was a bracketed IPv6 address, and the port, filled in when absent.
  EXPECT_EQ(parse_origin("https://Vault.Example"), (Origin{true, "vault.example", false, 443}));
  EXPECT_EQ(parse_origin("http://vault.example"), (Origin{false, "vault.example", false, 80}));
  // The brackets are dropped from the host and remembered in the flag, and the leading zero of the
  // port is ignored.
  EXPECT_EQ(parse_origin("http://[::1]:0800"), (Origin{false, "::1", true, 800}));
  // Even a lone trailing slash is refused, since an Origin header carries no path. A colon needs
  // digits after it, and 99999 is above the highest port, 65535.
  for (const char* bad : {"null", "", "ws://vault.example", "https://vault.example/",
                          "https://vault.example/x", "https://u@vault.example", "https://",
                          "https://vault.example:", "https://vault.example:99999"}) {
    EXPECT_FALSE(parse_origin(bad).has_value()) << bad;
  }
}

TEST(CrossSite, TwoSessionCookiesAreRefused) {
  TestApp app;
  for (Proto proto : {Proto::h1, Proto::h2}) {
    const std::string mine = app.session_for("admin");
    // Both sessions are valid, so a 401 below comes from there being two of them and not from a
    // bad token.
    const std::string planted = app.session_for("bob");
    // The duplicate may sit within one Cookie header or be spread over two. In the last case the
    // valid cookie comes first and is still not used, so neither order nor validity settles the
    // matter.
    const std::vector<Headers> cookies = {
        {{"Cookie", "varnhold_session=" + mine + "; varnhold_session=" + planted}},
        {{"Cookie", "varnhold_session=" + planted}, {"Cookie", "varnhold_session=" + mine}},
        {{"Cookie", "varnhold_session=" + mine + "; varnhold_session=garbage"}},
    };
    for (const Headers& headers : cookies) {
      auto response = app.send(proto, with_headers(get("/api/session"), headers));
      EXPECT_EQ(response.status, 401u) << proto_name(proto) << " " << headers.front().second;
    }
    // Only a repeated session cookie is refused; a cookie with another name beside it does no
    // harm.
    auto one = app.send(proto, with_headers(get("/api/session"),
                                            {{"Cookie", "other=1; varnhold_session=" + mine}}));
    EXPECT_EQ(one.status, 200u) << proto_name(proto);
    // A bearer key decides alone, whatever cookies come with it.
    auto bearer = app.send(
        proto,
        with_headers(get("/api/session"), {{"Authorization", "Bearer " + bob_key}, cookies[0][0]}));
    EXPECT_EQ(bearer.status, 200u) << proto_name(proto);
  }
}

}  // namespace
}  // namespace varnhold::test
