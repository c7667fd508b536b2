#pragma once
// A TLS-terminating front on 127.0.0.1, as a reverse proxy would stand before
// the server: each TLS connection is relayed byte for byte to a plain TCP
// port. Its certificate, from the given CA, names localhost and 127.0.0.1.

#include <cstdint>

#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

namespace varnhold::test {

class TlsFront {
 public:
  TlsFront(const TestCa& ca, std::uint16_t backend_port);

  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

}  // namespace varnhold::test
