/*
 * Tells a TLS client session which name or address the server's certificate must carry, with a
 * separate path for each.
 */
#include "core/tls_peer_name.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace varnhold {

bool set_tls_peer_name(SSL* session, const std::string& host) {
  // Parsing serves only as a test: the address is discarded, and `ec` alone picks the branch.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1;
  // SSL_set_tlsext_host_name without its C cast.
  if (SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    return false;
  }
  SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(session, host.c_str()) == 1;
}

}  // namespace varnhold
