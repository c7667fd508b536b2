#pragma once
// Who has a tunnel open: one per user at a time, so that one key's joins take
// turns. Taken before the switch, given back once the result line and the
// close message are handed to the network.

#include "core/permits.hpp"

namespace varnhold {

using UserTunnels = UserPermits;

}  // namespace varnhold
