#include "http/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace varnhold::http {

namespace {
// Descriptors kept for state files, the outbound client, tunnels' own needs.
constexpr std::size_t descriptor_reserve = 256;
constexpr std::size_t connection_ceiling = 50000;
}  // namespace

std::shared_ptr<ListenerLimits> ListenerLimits::create(std::size_t max_connections,
                                                       std::size_t max_per_address,
                                                       std::size_t body_budget) {
  return std::shared_ptr<ListenerLimits>(
      new ListenerLimits(max_connections, max_per_address, body_budget));
}

ListenerLimits::ListenerLimits(std::size_t max_connections, std::size_t max_per_address,
                               std::size_t body_budget)
    : max_connections_(max_connections),
      max_per_address_(max_per_address),
      body_budget_(body_budget) {}

std::optional<ListenerLimits::Slot> ListenerLimits::admit(const boost::asio::ip::address& peer) {
  namespace ip = boost::asio::ip;
  const bool mapped = peer.is_v6() && peer.to_v6().is_v4_mapped();
  const ip::address plain =
      mapped ? ip::address(ip::make_address_v4(ip::v4_mapped, peer.to_v6())) : peer;
  std::optional<ip::address> counted;
  if (!plain.is_loopback()) counted = plain;
  std::lock_guard lock(mutex_);
  if (open_ >= max_connections_) return std::nullopt;
  if (counted) {
    std::size_t& mine = per_address_[*counted];
    if (mine >= max_per_address_) {
      if (mine == 0) per_address_.erase(*counted);
      return std::nullopt;
    }
    ++mine;
  }
  ++open_;
  peak_ = std::max(peak_, open_);
  return Slot(shared_from_this(), std::move(counted));
}

void ListenerLimits::release(const std::optional<boost::asio::ip::address>& peer) {
  std::lock_guard lock(mutex_);
  --open_;
  if (!peer) return;
  auto it = per_address_.find(*peer);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::optional<ListenerLimits::Reservation> ListenerLimits::reserve_body(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > body_budget_ - body_bytes_) return std::nullopt;
  body_bytes_ += bytes;
  return Reservation(shared_from_this(), bytes);
}

void ListenerLimits::release_body(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  body_bytes_ -= bytes;
}

std::size_t ListenerLimits::take_peak_connections() {
  std::lock_guard lock(mutex_);
  return std::exchange(peak_, open_);
}

bool burst_has_passed(std::size_t peak, std::size_t open) {
  // A few keep-alive clients coming and going hold little; a crowd that has
  // halved has freed a lot.
  constexpr std::size_t burst = 64;
  return peak >= open + burst && open <= peak / 2;
}

std::size_t ListenerLimits::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ListenerLimits::body_bytes() const {
  std::lock_guard lock(mutex_);
  return body_bytes_;
}

ListenerLimits::Slot::~Slot() {
  if (limits_) limits_->release(peer_);
}

void ListenerLimits::Reservation::give_back() noexcept {
  if (limits_ && bytes_ != 0) limits_->release_body(bytes_);
  bytes_ = 0;
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? connection_ceiling + descriptor_reserve
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t default_max_connections() {
  rlimit limit{};
  std::size_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    soft = limit.rlim_cur == RLIM_INFINITY ? connection_ceiling + descriptor_reserve
                                           : static_cast<std::size_t>(limit.rlim_cur);
  }
  // A tunnel holds two descriptors' worth of work at most on this side (the
  // relay's socket); everything else is one per connection.
  if (soft <= descriptor_reserve * 2) return std::max<std::size_t>(soft / 2, 16);
  return std::min(soft - descriptor_reserve, connection_ceiling);
}

}  // namespace varnhold::http
