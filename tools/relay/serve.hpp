#pragma once
// `varnhold-relay serve`: a loopback endpoint that answers the session
// server's own join call, so that any client whose session-server URL can be
// set joins through Varnhold with a configuration change. This is its
// listener: connections and their caps; each request is screened
// (screening.hpp), then answered as a join (local_join.hpp).

#include "relay/options.hpp"

namespace varnhold::relay {

// Binds, checks the API key with Varnhold (GET /api/session) and prints whose
// it is, prints "Serving joins on http://ADDRESS:PORT" and serves until the
// process is terminated. Returns the exit status when it cannot start: 2 for
// an address that is not loopback, 1 for any other failure (Varnhold refused
// the key or could not be reached, among them).
int serve(const ServeOptions& options);

}  // namespace varnhold::relay
