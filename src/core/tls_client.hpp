#pragma once
// Client TLS configurations (Asio contexts) for every TLS client of the
// project: the tunnel's join to the session server, varnhold-relay's
// connection to Varnhold, and the tests' and the benchmark's clients. The
// outbound HTTPS client is libcurl's and sets up TLS itself.
//
// Every context: TLS 1.2 or later, the library's cipher suites, the server's
// certificate verified against the chosen trust anchors (the caller names the
// peer, see core/tls_peer_name.hpp), no client certificate, no ALPN. Nothing
// one connection could leave for the next: no session cache and no tickets, so
// every connection makes a full handshake of its own. Idle record buffers are
// released, which halves what an open connection holds.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace varnhold {

// The operating system's trust store (OpenSSL's default paths).
struct SystemTrustStore {};

// Only the certificates in this PEM file.
struct CaFileTrust {
  std::string path;
};

// Only the certificates in this PEM text: the built-in roots, or a test CA.
struct PemTrust {
  std::string_view pem;
};

using TlsTrust = std::variant<SystemTrustStore, CaFileTrust, PemTrust>;

// The built-in trust anchors: Mozilla's root list (PEM), embedded at build
// time. Defined in a file of its own, so that only programs that use it carry
// the list.
std::string_view builtin_root_certificates();

// A new context trusting `trust`. The error says what failed, in the TLS
// library's words; PEM text without a certificate, or with a broken one, fails.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context(const TlsTrust& trust);

// The context for these PEM anchors, made once and then shared for as long as
// the text stays the same: parsing the built-in list (some 150 certificates)
// for every tunnel took tens of milliseconds of an I/O thread and most of a
// megabyte per open tunnel. Contexts are safe to share between connections
// and threads.
Result<std::shared_ptr<boost::asio::ssl::context>> shared_tls_client_context(std::string_view pem);

}  // namespace varnhold
