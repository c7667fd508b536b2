#pragma once
// What the relay tells the player or user: Varnhold's result lines, its
// refusals of the tunnel and the relay's own failures as sentences, in the
// words of the Node package (clients/node/index.js), so that both clients say
// the same thing: tests/data/sentences.json holds those words, and the tests
// of both hold each client to it. The wire texts do not change; a sentence
// about a result line ends with the line.
//
// Sentences hold text from Varnhold as it came; print them through
// `escape::terminal_safe`.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "relay/options.hpp"
#include "relay/tunnel_client.hpp"

namespace varnhold::relay {

// Why Varnhold refused to open a tunnel, by the HTTP status it answered
// ("unexpected answer" for a status the package does not know).
std::string_view refusal_reason(unsigned status);

// Why the join failed, by Varnhold's result line ("unexpected result" for a
// line the package does not know; empty for "VARNHOLD/1 OK").
std::string_view result_reason(std::string_view line);

// "Varnhold refused the join (HTTP 404): this API key may not use the
// account, or the server does not hold it".
std::string refusal_sentence(unsigned status);

// "Varnhold could not join the server: the session server refused the join
// (VARNHOLD/1 ERROR status)"; for "VARNHOLD/1 OK", "Varnhold joined the
// server: the session server accepted the join (VARNHOLD/1 OK)".
std::string result_sentence(std::string_view line);

// How the relay names Varnhold in its sentences: http://HOST:PORT or https://….
std::string varnhold_url(const TunnelSettings& settings);

// Any outcome of one join, as the one-shot relay prints it and `serve`
// answers it; a refused join's sentence ends with the session server's reason
// when the relay could read it ("…(VARNHOLD/1 ERROR status): HTTP/1.1 403 …").
std::string outcome_sentence(const JoinOutcome& outcome, const TunnelSettings& settings);

// After Varnhold kept answering 429 for `waited` (`tries` tries).
std::string busy_sentence(std::chrono::seconds waited, std::size_t tries);

// What `serve` prints at start about its key, or why it cannot start.
std::string key_sentence(const KeyCheck& check, const TunnelSettings& settings);

}  // namespace varnhold::relay
