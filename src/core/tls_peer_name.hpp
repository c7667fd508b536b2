#pragma once
// Whom a TLS client session expects to reach: set before the handshake.

#include <openssl/types.h>

#include <string>

namespace varnhold {

// SNI and the certificate's name check for `host`. An address literal is
// checked against the certificate's addresses and sent without SNI; a name
// matches a certificate wildcard only as a whole label ("*.example.com"
// covers "a.example.com", "f*.example.com" covers nothing). False when
// OpenSSL refuses the name.
bool set_tls_peer_name(SSL* session, const std::string& host);

}  // namespace varnhold
