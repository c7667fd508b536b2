// What the relay tells the player: every result line, every refusal and the
// relay's own failures as sentences, in the Node package's words: those both
// clients say come from tests/data/sentences.json, which the package's tests
// read too.

#include "relay/sentences.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ws_tunnel/protocol.hpp"

namespace varnhold::relay {
namespace {

using namespace std::chrono_literals;

// Checks the sentences the relay builds from a join's outcome, a refusal status, a busy server or
// the key check at start. Expected texts come from the shared JSON table, read once through
// shared(), with failure() filling in the placeholders; sentences only the relay uses are spelled
// out in the tests. settings() supplies the fixed addresses that appear in those texts, and its
// tls flag decides between http and https in the address shown. Loops over the table also require
// a minimum number of entries, so an emptied table cannot pass unnoticed.
TunnelSettings settings(bool tls = false) {
  TunnelSettings out;
  out.server = {"127.0.0.1", "8080"};
  out.tls = tls;
  out.session_server = {"127.0.0.1", "1"};
  out.api_key = "the-key";
  return out;
}

// What both clients say (tests/data/sentences.json).
const nlohmann::json& shared() {
  // Initialised on the first call and kept until the program ends, so the reference returned stays
  // valid. If the file is missing or malformed, parse throws and the calling test fails.
  static const nlohmann::json table = [] {
    std::ifstream file(std::filesystem::path(VARNHOLD_SOURCE_DIR) / "tests/data/sentences.json");
    return nlohmann::json::parse(file);
  }();
  return table;
}

// A template of the table with each {name} replaced by its value.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    // The search resumes behind the inserted value, so a value that contains its own mark is not
    // replaced again and the loop ends. A mark without a value stays in the text, where the
    // comparison will show it.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return text;
}

std::string failure(const char* name, const std::map<std::string, std::string>& values = {}) {
  // at() throws on an unknown name, so an entry renamed in the table fails the test with an error.
  return filled(shared().at("failures").at(name).get<std::string>(), values);
}

TEST(RelaySentences, ResultLines) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& entry : shared().at("results")) {
    cases.emplace_back(entry.at("line").get<std::string>(),
                       entry.at("sentence").get<std::string>());
  }
  ASSERT_GE(cases.size(), 5u);
  // The relay's own: the Node package resolves on OK, and trims the line.
  cases.emplace_back(
      "VARNHOLD/1 OK",
      "Varnhold joined the server: the session server accepted the join (VARNHOLD/1 OK)");
  // Compared exactly, as sent; the line is shown as it came.
  cases.emplace_back("VARNHOLD/1 OK ",
                     "Varnhold could not join the server: unexpected result (VARNHOLD/1 OK )");
  // Each line goes through both functions: an outcome that carries no reason must read exactly
  // like the bare result line.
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
  // The é takes bytes 300 and 301, so a cut at 300 bytes would split it. The 299 letters expected
  // show that a character that does not fit is dropped whole.
  const std::string long_reason = std::string(299, 'a') + "\xc3\xa9" + "tail";
  // In the second row the JSON escapes decode to CR, LF and ESC, which together become one space,
  // and the DEL at the end leaves nothing behind. The later rows have no events, no reason, a
  // reason that is a number, the wrong shape, or no JSON at all; they must give an empty reason
  // and not throw.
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
  // With a reason set, the sentence gains a colon and the reason after the result line.
  JoinOutcome refused{.kind = JoinOutcome::Kind::result, .text = "VARNHOLD/1 ERROR status"};
  refused.reason = "HTTP/1.1 403 Forbidden: Invalid token.";
  EXPECT_EQ(outcome_sentence(refused, settings()),
            "Varnhold could not join the server: the session server refused the join "
            "(VARNHOLD/1 ERROR status): HTTP/1.1 403 Forbidden: Invalid token.");
}

// Every result line Varnhold sends has its own words.
TEST(RelaySentences, EveryResultLineOfTheTunnel) {
  std::map<std::string, std::string> known;
  for (const auto& entry : shared().at("results")) {
    known[entry.at("line").get<std::string>()] = entry.at("sentence").get<std::string>();
  }
  // These constants come from the tunnel's own protocol header, so rewording a line there without
  // updating the table fails here.
  for (std::string_view line :
       {result_handshake, result_timeout, result_write, result_read, result_status}) {
    // Checked first because operator[] on the map would add an empty sentence for an unknown line.
    ASSERT_TRUE(known.contains(std::string(line))) << line;
    EXPECT_EQ(result_sentence(line), known[std::string(line)]);
    EXPECT_EQ(result_sentence(line).find("unexpected result"), std::string::npos) << line;
  }
}

TEST(RelaySentences, Refusals) {
  // Counts the rows really compared; the loop alone would pass on an empty list.
  std::size_t checked = 0;
  for (const auto& entry : shared().at("refusals")) {
    const auto status = entry.at("status").get<unsigned>();
    const auto sentence = entry.at("sentence").get<std::string>();
    EXPECT_EQ(refusal_sentence(status), sentence) << status;
    const JoinOutcome outcome{.kind = JoinOutcome::Kind::refused, .status = status};
    EXPECT_EQ(outcome_sentence(outcome, settings()), sentence) << status;
    ++checked;
  }
  EXPECT_GE(checked, 10u);
}

TEST(RelaySentences, FailuresOfTheRelayItself) {
  using Kind = JoinOutcome::Kind;
  struct Case {
    JoinOutcome outcome;
    bool tls;
    std::string sentence;
  };
  // The two unreachable rows differ in tls, and so in the scheme of the address shown. For
  // no_result the text "closed" adds nothing and gives the plain sentence, while another cause is
  // appended after a colon.
  const std::vector<Case> cases = {
      {{.kind = Kind::unreachable, .text = "Connection refused"},
       false,
       failure("tunnel_unreachable",
               {{"varnhold", "http://127.0.0.1:8080"}, {"cause", "Connection refused"}})},
      {{.kind = Kind::unreachable, .text = "TLS handshake failed: certificate verify failed"},
       true,
       failure("tunnel_unreachable",
               {{"varnhold", "https://127.0.0.1:8080"},
                {"cause", "TLS handshake failed: certificate verify failed"}})},
      {{.kind = Kind::session_server_unreachable, .text = "Connection refused"},
       false,
       failure("session_server_unreachable",
               {{"session_server", "127.0.0.1:1"}, {"cause", "Connection refused"}})},
      {{.kind = Kind::no_result, .text = "closed"}, false, failure("closed_without_result")},
      // The relay's own: what closed the tunnel, when it knows.
      {{.kind = Kind::no_result, .text = "Connection reset by peer"},
       false,
       "the tunnel to Varnhold closed before a join result arrived: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_sentence(c.outcome, settings(c.tls)), c.sentence);
  }
  // The arguments are the time spent waiting and the number of tries, which fill {seconds} and
  // {tries}.
  EXPECT_EQ(busy_sentence(30s, 42), failure("busy", {{"seconds", "30"}, {"tries", "42"}}));
}

TEST(RelaySentences, KeyCheckAtStart) {
  using Kind = KeyCheck::Kind;
  struct Case {
    KeyCheck check;
    std::string sentence;
  };
  // The count picks the wording: 1 account, 3 accounts, or a warning at 0. The admin flag outranks
  // the count, so an administrator with 0 is told of every account and gets no warning. Of the
  // refusals, 401 points to the key and 404 to the address, while 503 names only the status.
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
       failure("varnhold_unreachable",
               {{"varnhold", "http://127.0.0.1:8080"}, {"cause", "Connection refused"}})},
      {{.kind = Kind::unreadable, .text = "the answer is not a JSON object"},
       "Varnhold at http://127.0.0.1:8080 gave an answer to GET /api/session that names no user: "
       "the answer is not a JSON object"},
  };
  // The plain settings() is used throughout, so each sentence shows the http address.
  for (const Case& c : cases) {
    EXPECT_EQ(key_sentence(c.check, settings()), c.sentence);
  }
}

}  // namespace
}  // namespace varnhold::relay
