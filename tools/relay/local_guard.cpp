#include "relay/local_guard.hpp"

#include <boost/asio/ip/address.hpp>
#include <string>

#include "core/text.hpp"

namespace varnhold::relay {

bool names_listener(std::string_view host, const boost::asio::ip::tcp::endpoint& bound) {
  host = text::trim_ows(host);
  std::string_view name;
  std::string_view port;
  bool bracketed = false;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
    bracketed = true;
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!port.empty()) {
    if (!port.starts_with(':')) return false;
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoul(std::string(port)) != bound.port()) return false;
  } else if (bound.port() != 80) {
    return false;
  }
  if (!bracketed && text::equals_ignoring_ascii_case(name, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(name), ec);
  if (ec || address.is_v6() != bracketed) return false;
  return address == bound.address();
}

bool is_json_media_type(std::string_view content_type) {
  const std::string_view media_type =
      text::trim_ows(content_type.substr(0, content_type.find(';')));
  return text::equals_ignoring_ascii_case(media_type, "application/json");
}

}  // namespace varnhold::relay
