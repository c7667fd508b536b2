#include "app/client_address.hpp"

namespace varnhold {

std::string client_address(const http::Request& request) {
  const boost::asio::ip::address& peer = request.client;  // the sender, as far as we know
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6()).to_string();
  }
  if (peer.is_unspecified()) return {};
  return peer.to_string();
}

}  // namespace varnhold
