// What the relay tells the player: every result line, every refusal and the
// relay's own failures as sentences, in the Node package's words.

#include "relay/sentences.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace varnhold::relay {
namespace {

using namespace std::chrono_literals;

TunnelSettings settings(bool tls = false) {
  TunnelSettings out;
  out.server = {"127.0.0.1", "8080"};
  out.tls = tls;
  out.session_server = {"127.0.0.1", "1"};
  out.api_key = "the-key";
  return out;
}

TEST(RelaySentences, ResultLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VARNHOLD/1 OK",
       "Varnhold joined the server: the session server accepted the join (VARNHOLD/1 OK)"},
      {"VARNHOLD/1 ERROR handshake",
       "Varnhold could not join the server: the TLS handshake with the session server failed "
       "(VARNHOLD/1 ERROR handshake)"},
      {"VARNHOLD/1 ERROR timeout",
       "Varnhold could not join the server: the session server took too long "
       "(VARNHOLD/1 ERROR timeout)"},
      {"VARNHOLD/1 ERROR write",
       "Varnhold could not join the server: the join request could not be sent through the "
       "tunnel (VARNHOLD/1 ERROR write)"},
      {"VARNHOLD/1 ERROR read",
       "Varnhold could not join the server: the session server's answer could not be read "
       "(VARNHOLD/1 ERROR read)"},
      {"VARNHOLD/1 ERROR status",
       "Varnhold could not join the server: the session server refused the join "
       "(VARNHOLD/1 ERROR status)"},
      {"VARNHOLD/2 ERROR later",
       "Varnhold could not join the server: unexpected result (VARNHOLD/2 ERROR later)"},
      {"", "Varnhold could not join the server: unexpected result ()"},
      // Compared exactly, as sent; the line is shown as it came.
      {"VARNHOLD/1 OK ", "Varnhold could not join the server: unexpected result (VARNHOLD/1 OK )"},
  };
  for (const auto& [line, sentence] : cases) {
    EXPECT_EQ(result_sentence(line), sentence) << line;
    const JoinOutcome outcome{.kind = JoinOutcome::Kind::result, .text = line};
    EXPECT_EQ(outcome_sentence(outcome, settings()), sentence) << line;
  }
}

// The session server's reason, read from Varnhold's record, ends the sentence
// on one line; a page without one leaves the sentence as it was.
TEST(RelaySentences, ReasonFromTheRecord) {
  struct Case {
    std::string page;
    std::string reason;
  };
  const std::string long_reason = std::string(299, 'a') + "\xc3\xa9" + "tail";
  for (const Case& c : {
           Case{R"({"events":[{"kind":"join","reason":"HTTP/1.1 403 Forbidden: Invalid token."}]})",
                "HTTP/1.1 403 Forbidden: Invalid token."},
           Case{R"({"events":[{"reason":"first\r\n\u001b[2Jsecond\u007f"}]})", "first [2Jsecond"},
           Case{R"({"events":[{"reason":")" + long_reason + R"("}]})", std::string(299, 'a')},
           Case{R"({"events":[]})", ""},
           Case{R"({"events":[{"kind":"join"}]})", ""},
           Case{R"({"events":[{"reason":7}]})", ""},
           Case{R"({"events":{}})", ""},
           Case{R"([1,2])", ""},
           Case{"<html>not found</html>", ""},
       }) {
    EXPECT_EQ(reason_of_page(c.page), c.reason) << c.page;
  }
  JoinOutcome refused{.kind = JoinOutcome::Kind::result, .text = "VARNHOLD/1 ERROR status"};
  refused.reason = "HTTP/1.1 403 Forbidden: Invalid token.";
  EXPECT_EQ(outcome_sentence(refused, settings()),
            "Varnhold could not join the server: the session server refused the join "
            "(VARNHOLD/1 ERROR status): HTTP/1.1 403 Forbidden: Invalid token.");
}

TEST(RelaySentences, Refusals) {
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {400, "Varnhold refused the join (HTTP 400): the join request was malformed"},
      {401, "Varnhold refused the join (HTTP 401): the API key was not accepted"},
      {403,
       "Varnhold refused the join (HTTP 403): the server, or a proxy in front of it, forbids this "
       "request"},
      {404,
       "Varnhold refused the join (HTTP 404): this API key may not use the account, or the "
       "server does not hold it"},
      {405,
       "Varnhold refused the join (HTTP 405): the server only opens tunnels for GET over "
       "HTTP/1.1"},
      {429,
       "Varnhold refused the join (HTTP 429): this API key already has a join open, or the "
       "server has too many open"},
      {500,
       "Varnhold refused the join (HTTP 500): the server could not obtain the account's token"},
      {502,
       "Varnhold refused the join (HTTP 502): a proxy in front of the server could not reach it"},
      {503,
       "Varnhold refused the join (HTTP 503): the server has too many connections open, or a "
       "proxy in front of it cannot reach it"},
      {504,
       "Varnhold refused the join (HTTP 504): a proxy in front of the server got no answer from "
       "it in time"},
      {200, "Varnhold refused the join (HTTP 200): unexpected answer"},
      {418, "Varnhold refused the join (HTTP 418): unexpected answer"},
  };
  for (const auto& [status, sentence] : cases) {
    EXPECT_EQ(refusal_sentence(status), sentence) << status;
    const JoinOutcome outcome{.kind = JoinOutcome::Kind::refused, .status = status};
    EXPECT_EQ(outcome_sentence(outcome, settings()), sentence) << status;
  }
}

TEST(RelaySentences, FailuresOfTheRelayItself) {
  using Kind = JoinOutcome::Kind;
  struct Case {
    JoinOutcome outcome;
    bool tls;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{.kind = Kind::unreachable, .text = "Connection refused"},
       false,
       "cannot open the join tunnel to Varnhold at http://127.0.0.1:8080: Connection refused"},
      {{.kind = Kind::unreachable, .text = "TLS handshake failed: certificate verify failed"},
       true,
       "cannot open the join tunnel to Varnhold at https://127.0.0.1:8080: TLS handshake "
       "failed: certificate verify failed"},
      {{.kind = Kind::session_server_unreachable, .text = "Connection refused"},
       false,
       "cannot reach the session server at 127.0.0.1:1: Connection refused"},
      {{.kind = Kind::no_result, .text = "closed"},
       false,
       "the tunnel to Varnhold closed before a join result arrived"},
      {{.kind = Kind::no_result, .text = "Connection reset by peer"},
       false,
       "the tunnel to Varnhold closed before a join result arrived: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_sentence(c.outcome, settings(c.tls)), c.sentence);
  }
  EXPECT_EQ(busy_sentence(30s, 42),
            "Varnhold kept refusing the join as busy (HTTP 429) for 30 s (42 tries): another join "
            "of this API key stayed open (from another process or program), or the server has too "
            "many open; give each bot process its own API key to join in parallel");
}

TEST(RelaySentences, KeyCheckAtStart) {
  using Kind = KeyCheck::Kind;
  struct Case {
    KeyCheck check;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{.kind = Kind::accepted, .username = "bot", .accounts = 1},
       "Varnhold at http://127.0.0.1:8080 accepted the API key of bot, who may use 1 account"},
      {{.kind = Kind::accepted, .username = "bot", .accounts = 3},
       "Varnhold at http://127.0.0.1:8080 accepted the API key of bot, who may use 3 accounts"},
      {{.kind = Kind::accepted, .username = "carol", .accounts = 0},
       "Varnhold at http://127.0.0.1:8080 accepted the API key of carol, who may use no account "
       "yet: joins are refused until an administrator grants one"},
      {{.kind = Kind::accepted, .username = "admin", .admin = true, .accounts = 0},
       "Varnhold at http://127.0.0.1:8080 accepted the API key of admin, an administrator, who "
       "may use every account Varnhold holds"},
      {{.kind = Kind::refused, .status = 401},
       "Varnhold at http://127.0.0.1:8080 refused the API key (HTTP 401): check --api-key-file "
       "or VARNHOLD_API_KEY"},
      {{.kind = Kind::refused, .status = 404},
       "Varnhold at http://127.0.0.1:8080 did not check the API key (HTTP 404): is --server the "
       "address of Varnhold?"},
      {{.kind = Kind::refused, .status = 503},
       "Varnhold at http://127.0.0.1:8080 did not check the API key (HTTP 503)"},
      {{.kind = Kind::unreachable, .text = "Connection refused"},
       "cannot reach Varnhold at http://127.0.0.1:8080: Connection refused"},
      {{.kind = Kind::unreadable, .text = "the answer is not a JSON object"},
       "Varnhold at http://127.0.0.1:8080 gave an answer to GET /api/session that names no user: "
       "the answer is not a JSON object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_sentence(c.check, settings()), c.sentence);
  }
}

// The entries of one `const NAME = { ... }` table of the package's source:
// `  KEY: 'text',` or `  'KEY': "text"`.
std::map<std::string, std::string> node_table(const std::string& source, const std::string& name) {
  std::map<std::string, std::string> entries;
  const auto start = source.find("const " + name + " = {");
  if (start == std::string::npos) return entries;
  const auto end = source.find("\n}", start);
  std::istringstream lines(source.substr(start, end - start));
  static const std::regex entry(R"re(^\s*'?([^':]+)'?: (['"])(.*)\2,?\s*$)re");
  std::string line;
  std::getline(lines, line);  // the table's own first line
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, entry)) entries[match[1]] = match[3];
  }
  return entries;
}

// The relay and the package must not drift apart: both tables, entry for entry.
TEST(RelaySentences, SameWordsAsTheNodePackage) {
  const auto path = std::filesystem::path(VARNHOLD_SOURCE_DIR) / "clients/node/index.js";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  const std::string source((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());

  std::map<std::string, std::string> relay_refusals;
  for (const auto& [status, reason] : refusal_reasons()) {
    relay_refusals[std::to_string(status)] = std::string(reason);
  }
  EXPECT_EQ(node_table(source, "REFUSALS"), relay_refusals);

  std::map<std::string, std::string> relay_results;
  for (const auto& [line, reason] : result_reasons()) {
    relay_results[std::string(line)] = std::string(reason);
  }
  EXPECT_EQ(node_table(source, "RESULT_ERRORS"), relay_results);

  // The sentences around them, as the package builds them.
  for (const char* shape :
       {"`Varnhold refused the join (HTTP ${status}): ${why}`",
        "`Varnhold could not join the server: ${why} (${line})`", "'unexpected answer'",
        "'unexpected result'",
        "`cannot reach the session server at ${host}:${port}: ${err.message}`",
        "`cannot open the join tunnel to Varnhold at ${cfg.base}: ${err.message}`",
        "'the tunnel to Varnhold closed before a join result arrived'",
        "`cannot reach Varnhold at ${cfg.base}: ${err.message}`",
        "`Varnhold kept refusing the join as busy (HTTP 429) for "
        "${BUSY_LIMIT_MS / 1000} s (${tries} tries): ` +",
        "'another join of this API key stayed open (from another process or "
        "program), or the server has too many open; ' +",
        "'give each bot process its own API key to join in parallel'"}) {
    EXPECT_NE(source.find(shape), std::string::npos) << shape;
  }
}

}  // namespace
}  // namespace varnhold::relay
