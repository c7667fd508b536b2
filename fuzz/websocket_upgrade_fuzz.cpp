// libFuzzer target: the WebSocket upgrade checks (http/websocket_upgrade).
//
// Input lines: a first line whose first byte picks method, HTTP version and
// protocol, then "Name: value" header lines. Checked: the answer is the same
// when asked twice; a request let through is an HTTP/1.1 GET whose first
// Connection holds "upgrade", whose first Upgrade is "websocket", with a
// Sec-WebSocket-Key and a first Sec-WebSocket-Version of exactly 13 (all
// without letter case where allowed); a refusal is the first failing check of
// a model written here, with its fixed status and text.

#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "http/websocket_upgrade.hpp"

namespace {
namespace vh = varnhold::http;
namespace bhttp = boost::beast::http;

[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
  varnhold_fuzz::die("websocket_upgrade_fuzz", what, detail);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

struct Expected {
  unsigned status = 0;
  std::string_view text;
};

// The order of the checks as the header comment of websocket_upgrade.hpp fixes it.
Expected model(const vh::Request& request) {
  const auto& m = request.message;
  if (request.protocol == vh::Protocol::http2) return {405, "Request method must be `CONNECT`"};
  if (m.method() != bhttp::verb::get) return {405, "Request method must be `GET`"};
  const auto connection = m.find(bhttp::field::connection);
  if (connection == m.end() || lower(connection->value()).find("upgrade") == std::string::npos) {
    return {400, "Connection header did not include 'upgrade'"};
  }
  const auto upgrade = m.find(bhttp::field::upgrade);
  if (upgrade == m.end() || lower(upgrade->value()) != "websocket") {
    return {400, "`Upgrade` header did not include 'websocket'"};
  }
  if (m.count(bhttp::field::sec_websocket_key) == 0) {
    return {400, "`Sec-WebSocket-Key` header missing"};
  }
  const auto version = m.find(bhttp::field::sec_websocket_version);
  if (version == m.end() || version->value() != "13") {
    return {400, "`Sec-WebSocket-Version` header did not include '13'"};
  }
  if (m.version() < 11) {
    return {426, "WebSocket request couldn't be upgraded since no upgrade state was present"};
  }
  return {0, {}};
}

constexpr bhttp::verb kMethods[] = {bhttp::verb::get, bhttp::verb::head, bhttp::verb::post,
                                    bhttp::verb::connect};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = varnhold_fuzz::lines(varnhold_fuzz::as_text(data, size));
  const unsigned char flags = fields[0].empty() ? 0 : static_cast<unsigned char>(fields[0][0]);

  vh::Request request;
  request.message.method(kMethods[flags & 3]);
  request.message.version((flags & 4) ? 10 : 11);
  request.protocol = (flags & 8) ? vh::Protocol::http2 : vh::Protocol::http1;
  request.message.target("/api/tunnel");
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view line = fields[i];
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    request.message.insert(line.substr(0, colon), value);
  }

  const auto first = vh::websocket_upgrade_rejection(request);
  const auto second = vh::websocket_upgrade_rejection(request);
  if (first.has_value() != second.has_value() ||
      (first && (first->result() != second->result() || first->body() != second->body()))) {
    die("the checks answer differently the second time");
  }
  const Expected expected = model(request);
  if (!first) {
    if (expected.status != 0) die("let through a request that fails", expected.text);
    // Restated on the request itself, apart from the model.
    const auto& m = request.message;
    if (request.protocol != vh::Protocol::http1 || m.method() != bhttp::verb::get ||
        m.version() < 11 || m[bhttp::field::sec_websocket_version] != "13" ||
        !boost::beast::iequals(m[bhttp::field::upgrade], "websocket") ||
        m.find(bhttp::field::sec_websocket_key) == m.end() ||
        lower(m[bhttp::field::connection]).find("upgrade") == std::string::npos) {
      die("an accepted request lacks a required header");
    }
    return 0;
  }
  if (first->result_int() != expected.status || first->body() != expected.text) {
    die("refused with another answer than the first failing check", first->body());
  }
  return 0;
}
