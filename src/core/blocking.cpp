#include "core/blocking.hpp"

namespace varnhold {

boost::asio::thread_pool& blocking_pool() {
  // Deliberately leaked: shared objects live as long as the process, and the
  // process ends without running destructors of running pools.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace varnhold
