/*
 * Turns the outcome of a join or of a key check into one English sentence. Fixed tables map HTTP
 * statuses and the tunnel's result lines to reasons, small functions wrap a reason in a sentence,
 * and two switches over the outcome's kind pick which sentence to build. Nothing here prints,
 * keeps state or escapes: text from outside goes in as it came, so the caller has to make it fit
 * for a terminal, as join_once does.
 */
#include "relay/sentences.hpp"

#include <fmt/core.h>

#include <array>

#include "ws_tunnel/protocol.hpp"

namespace varnhold::relay {
namespace {

// Word for word as the Node package's REFUSALS (tests/data/sentences.json
// holds what both say).
constexpr std::array<std::pair<unsigned, std::string_view>, 10> refusals = {{
    {400, "the join request was malformed"},
    {401, "the API key was not accepted"},
    {403, "the server, or a proxy in front of it, forbids this request"},
    {404, "this API key may not use the account, or the server does not hold it"},
    {405, "the server only opens tunnels for GET over HTTP/1.1"},
    {429, "this API key already has a join open, or the server has too many open"},
    {500, "the server could not obtain the account's token"},
    {502, "a proxy in front of the server could not reach it"},
    {503, "the server has too many connections open, or a proxy in front of it cannot reach it"},
    {504, "a proxy in front of the server got no answer from it in time"},
}};

// Word for word as the Node package's RESULT_ERRORS.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> result_errors = {{
    {result_handshake, "the TLS handshake with the session server failed"},
    {result_timeout, "the session server took too long"},
    {result_write, "the join request could not be sent through the tunnel"},
    {result_read, "the session server's answer could not be read"},
    {result_status, "the session server refused the join"},
}};

}  // namespace

// A status without an entry, such as 418, gets the general phrase, so the reason is never empty.
// The view points at static text and outlives the call.
std::string_view refusal_reason(unsigned status) {
  for (const auto& [code, reason] : refusals) {
    if (code == status) return reason;
  }
  return "unexpected answer";
}

// Success gives an empty reason, which is why result_sentence tests for it first. Otherwise the
// whole line must equal a known one: an empty line, or a known one with anything added, is an
// unexpected result.
std::string_view result_reason(std::string_view line) {
  if (line == result_ok) return {};
  for (const auto& [known, reason] : result_errors) {
    if (known == line) return reason;
  }
  return "unexpected result";
}

std::string refusal_sentence(unsigned status) {
  return fmt::format("Varnhold refused the join (HTTP {}): {}", status, refusal_reason(status));
}

std::string result_sentence(std::string_view line) {
  if (line == result_ok) {
    return fmt::format("Varnhold joined the server: the session server accepted the join ({})",
                       line);
  }
  // The raw line stays in brackets, so that an unexpected one can still be read from the sentence.
  return fmt::format("Varnhold could not join the server: {} ({})", result_reason(line), line);
}

std::string varnhold_url(const TunnelSettings& settings) {
  return fmt::format("{}://{}", settings.tls ? "https" : "http", settings.server.authority());
}

std::string outcome_sentence(const JoinOutcome& outcome, const TunnelSettings& settings) {
  // The status is read only for a refusal and the reason only for a result. There is no default,
  // so a new kind without a case would end in the closed-tunnel sentence below.
  switch (outcome.kind) {
    case JoinOutcome::Kind::result:
      // The session server's own words, when Varnhold's record had them.
      if (!outcome.reason.empty()) {
        return fmt::format("{}: {}", result_sentence(outcome.text), outcome.reason);
      }
      return result_sentence(outcome.text);
    case JoinOutcome::Kind::refused:
      return refusal_sentence(outcome.status);
    case JoinOutcome::Kind::unreachable:
      return fmt::format("cannot open the join tunnel to Varnhold at {}: {}",
                         varnhold_url(settings), outcome.text);
    case JoinOutcome::Kind::session_server_unreachable:
      return fmt::format("cannot reach the session server at {}: {}",
                         settings.session_server.authority(), outcome.text);
    case JoinOutcome::Kind::no_result:
      break;
  }
  // The word "closed" would only repeat the sentence, so it is dropped; other text is appended as
  // the cause.
  if (outcome.text.empty() || outcome.text == "closed") {
    return "the tunnel to Varnhold closed before a join result arrived";
  }
  return fmt::format("the tunnel to Varnhold closed before a join result arrived: {}",
                     outcome.text);
}

// join_once uses this only when it was allowed to wait; with --no-wait a 429 goes through
// outcome_sentence instead.
std::string busy_sentence(std::chrono::seconds waited, std::size_t tries) {
  return fmt::format(
      "Varnhold kept refusing the join as busy (HTTP 429) for {} s ({} tries): another join of "
      "this API key stayed open (from another process or program), or the server has too many "
      "open; give each bot process its own API key to join in parallel",
      waited.count(), tries);
}

std::string key_sentence(const KeyCheck& check, const TunnelSettings& settings) {
  const std::string url = varnhold_url(settings);
  switch (check.kind) {
    case KeyCheck::Kind::accepted:
      // Tested before the count: an administrator whose count is 0 would otherwise be told that
      // joins are refused.
      if (check.admin) {
        return fmt::format(
            "Varnhold at {} accepted the API key of {}, an administrator, who may use every "
            "account Varnhold holds",
            url, check.username);
      }
      if (check.accounts == 0) {
        return fmt::format(
            "Varnhold at {} accepted the API key of {}, who may use no account yet: joins are "
            "refused until an administrator grants one",
            url, check.username);
      }
      return fmt::format("Varnhold at {} accepted the API key of {}, who may use {} account{}", url,
                         check.username, check.accounts, check.accounts == 1 ? "" : "s");
    case KeyCheck::Kind::refused:
      // Only a 401 blames the key. Below, a 404 adds the question about --server, while a 503 ends
      // after its status.
      if (check.status == 401) {
        return fmt::format(
            "Varnhold at {} refused the API key (HTTP 401): check --api-key-file or "
            "VARNHOLD_API_KEY",
            url);
      }
      // Varnhold answers GET /api/session to any valid key; anything else
      // comes from something else at that address, or in front of it.
      return fmt::format("Varnhold at {} did not check the API key (HTTP {}){}", url, check.status,
                         check.status == 404 ? ": is --server the address of Varnhold?" : "");
    case KeyCheck::Kind::unreachable:
      return fmt::format("cannot reach Varnhold at {}: {}", url, check.text);
    case KeyCheck::Kind::unreadable:
      break;
  }
  return fmt::format("Varnhold at {} gave an answer to GET /api/session that names no user: {}",
                     url, check.text);
}

}  // namespace varnhold::relay
