#include "relay/local_guard.hpp"

#include <boost/asio/ip/address.hpp>
#include <string>

#include "core/endpoint.hpp"
#include "core/media_type.hpp"
#include "core/text.hpp"

namespace varnhold::relay {

bool names_listener(std::string_view host, const boost::asio::ip::tcp::endpoint& bound) {
  const auto parts = split_authority(text::trim_ows(host));
  if (!parts) return false;
  if (!parts->port.empty()) {
    if (parse_port(parts->port) != bound.port()) return false;
  } else if (bound.port() != 80) {
    return false;
  }
  if (!parts->bracketed && text::equals_ignoring_ascii_case(parts->host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(parts->host), ec);
  if (ec || address.is_v6() != parts->bracketed) return false;
  return address == bound.address();
}

bool is_json_media_type(std::string_view content_type) {
  // Exactly this type: the relay has no use for the +json family the server
  // takes, and the narrower the marks, the less a page can send.
  return media_type_of(content_type) == "application/json";
}

}  // namespace varnhold::relay
