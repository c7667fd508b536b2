// libFuzzer target: the tunnel's own texts (ws_tunnel/session_join): the
// join reply reader mojang_join_succeeded, json_string and join_body, and
// is_valid_server_name (core/endpoint).
//
// The first byte picks a part, the rest is its input. Checked:
// - a reply counts as joined only when its first line, up to CRLF, is UTF-8
//   and reads "HTTP/1.0" or "HTTP/1.1", then "204" as whole words; any reply
//   whose first line is "HTTP/1.1 204 No Content" counts, whatever follows;
//   and one whose status is another number never does;
// - json_string never leaves a control character raw, and for UTF-8 text is a
//   JSON string that parses back to the text; join_body of three lines that
//   are UTF-8 is a JSON object with exactly the three given strings, in order;
// - an accepted server name that is not an IP address is made of labels of
//   1 to 63 letters, digits, '-' and '_', without a '-' at either end.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/endpoint.hpp"
#include "core/escape.hpp"
#include "core/json.hpp"
#include "fuzz_common.hpp"
#include "ws_tunnel/session_join.hpp"

namespace {
using varnhold_fuzz::field;
using varnhold_fuzz::valid_utf8;

[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
  varnhold_fuzz::die("tunnel_fuzz", what, detail);
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

void check_reply(std::string_view reply) {
  const bool joined = varnhold::mojang_join_succeeded(reply);
  if (joined != varnhold::mojang_join_succeeded(reply)) die("the reply reader is not stable");
  if (joined) {
    const std::size_t end = reply.find("\r\n");
    if (end == std::string_view::npos) die("joined without a complete status line");
    std::string_view line = reply.substr(0, end);
    if (!valid_utf8(line)) die("joined on a status line that is not UTF-8");
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    if (!line.starts_with("HTTP/1.1") && !line.starts_with("HTTP/1.0")) {
      die("joined without the HTTP version", line);
    }
    line.remove_prefix(8);
    if (line.empty() || !space(line.front())) die("joined on a longer version word");
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    if (!line.starts_with("204") || (line.size() > 3 && !space(line[3]))) {
      die("joined without status 204", line);
    }
  }
  const std::string tail(reply);
  if (!varnhold::mojang_join_succeeded("HTTP/1.1 204 No Content\r\n" + tail)) {
    die("a 204 reply followed by other bytes is not a join");
  }
  if (varnhold::mojang_join_succeeded("HTTP/1.1 200 OK\r\n" + tail) ||
      varnhold::mojang_join_succeeded("HTTP/1.1 2040\r\n" + tail)) {
    die("a reply of another status is a join");
  }
}

void check_strings(std::string_view input) {
  const std::string quoted = varnhold::escape::json_string(input);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') die("not quoted");
  for (const char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20) die("a raw control character");
  }
  if (valid_utf8(input)) {
    const auto parsed = nlohmann::json::parse(quoted, nullptr, false);
    if (!parsed.is_string() || parsed.get<std::string>() != input) {
      die("json_string does not read back", quoted);
    }
  }

  const auto parts = varnhold_fuzz::lines(input);
  const std::string_view token = field(parts, 0), uuid = field(parts, 1), server = field(parts, 2);
  if (!valid_utf8(token) || !valid_utf8(uuid) || !valid_utf8(server)) return;
  const std::string body = varnhold::join_body(token, uuid, server);
  const auto document = varnhold::json::parse_document(body);
  if (!document || document->repeats_any_key()) die("join_body is not JSON", body);
  const auto* value = &document->value();
  const auto is = [&](const char* key, std::string_view expected) {
    const auto it = value->find(key);
    return it != value->end() && *it == nlohmann::json(std::string(expected));
  };
  if (!value->is_object() || value->size() != 3 || !is("accessToken", token) ||
      !is("selectedProfile", uuid) || !is("serverId", server)) {
    die("join_body holds other strings", body);
  }
  if (!body.starts_with("{\"accessToken\":") ||
      body.find(",\"selectedProfile\":") > body.find(",\"serverId\":")) {
    die("join_body's keys are out of order", body);
  }
  const std::string request = varnhold::join_request("sessionserver.example", body);
  if (!request.starts_with("POST /session/minecraft/join HTTP/1.1\r\n") ||
      !request.ends_with("\r\n\r\n" + body) ||
      request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") ==
          std::string::npos) {
    die("join_request is not the request for the body");
  }
}

void check_host(std::string_view host) {
  if (!varnhold::is_valid_server_name(host)) return;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) die("a server name of the wrong length");
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      die("a bad label in an accepted server name", label);
    }
    for (const char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_')) {
        die("a bad character in an accepted server name", label);
      }
    }
    start = dot + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = varnhold_fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_reply(text);
      break;
    case 1:
      check_strings(text);
      break;
    default:
      check_host(text);
      break;
  }
  return 0;
}
