/*
 * Counts open connections and request bytes for a listener under one mutex, and refuses what would
 * pass a cap. Admission yields a slot whose account is shared with the reservations made from it;
 * growing a reservation charges the listener, the connection and, where there is one, the address
 * group, and releasing it undoes the same charges. Group entries exist only while they count
 * something, so the map does not grow with past clients. The free functions at the end derive the
 * connection cap from the process's descriptor limit and the memory budget.
 */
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

std::optional<boost::asio::ip::address> address_group(
    const boost::asio::ip::address& peer,
    const std::optional<boost::asio::ip::address>& trusted_proxy) {
  namespace ip = boost::asio::ip;
  // Unwrapped before the proxy comparison, so a mapped address matches a proxy configured as plain
  // IPv4 and shares the group of its IPv4 form.
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return address_group(ip::make_address_v4(ip::v4_mapped, peer.to_v6()), trusted_proxy);
  }
  if (trusted_proxy && peer == *trusted_proxy) return std::nullopt;
  if (peer.is_v4()) return peer;
  ip::address_v6::bytes_type bytes = peer.to_v6().to_bytes();
  // Zeroing the last 8 of 16 bytes leaves the /64 prefix as the map key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

// Slot and reservations share ownership, so a reservation that outlives its slot can still give
// its bytes back; `limits` keeps the counters alive for that.
struct ListenerLimits::Account {
  std::shared_ptr<ListenerLimits> limits;
  std::optional<boost::asio::ip::address> group;
  std::size_t bytes = 0;  // under the limits' mutex
};

std::shared_ptr<ListenerLimits> ListenerLimits::create(const Caps& caps) {
  return std::shared_ptr<ListenerLimits>(new ListenerLimits(caps));
}

std::optional<ListenerLimits::Slot> ListenerLimits::admit(const boost::asio::ip::address& peer) {
  std::optional<boost::asio::ip::address> group = address_group(peer, caps_.trusted_proxy);
  std::lock_guard lock(mutex_);
  if (open_ >= caps_.max_connections) return std::nullopt;
  if (group) {
    // Finds the group or makes a zeroed one; the refusal below must drop an entry that was just
    // made.
    auto it = groups_.try_emplace(*group).first;
    if (it->second.connections >= caps_.max_per_address) {
      forget_if_unused(it);
      return std::nullopt;
    }
    ++it->second.connections;
  }
  ++open_;
  peak_ = std::max(peak_, open_);
  return Slot(std::make_shared<Account>(Account{shared_from_this(), std::move(group)}));
}

// The caller holds the mutex and must not use the iterator afterwards, as the entry may be gone.
void ListenerLimits::forget_if_unused(std::map<boost::asio::ip::address, Group>::iterator group) {
  if (group->second.connections == 0 && group->second.bytes == 0) groups_.erase(group);
}

void ListenerLimits::release(const Account& account) {
  std::lock_guard lock(mutex_);
  --open_;
  if (!account.group) return;
  auto it = groups_.find(*account.group);
  if (it == groups_.end()) return;
  --it->second.connections;
  // The entry stays if reservations still hold bytes in this group; the last `give` then removes
  // it.
  forget_if_unused(it);
}

bool ListenerLimits::take(Account& account, const std::optional<boost::asio::ip::address>& group,
                          std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Comparing with the room left avoids the overflow that adding `bytes` first could cause. With a
  // budget of 100 and 70 taken, 30 more fits and 31 is refused.
  if (bytes > caps_.budget - bytes_) return false;
  if (bytes > caps_.connection_share - std::min(account.bytes, caps_.connection_share)) {
    return false;
  }
  // The last check comes before any counter changes, so a refusal leaves all three totals as they
  // were.
  if (group) {
    auto it = groups_.try_emplace(*group).first;
    if (bytes > caps_.address_share - std::min(it->second.bytes, caps_.address_share)) {
      forget_if_unused(it);
      return false;
    }
    it->second.bytes += bytes;
  }
  account.bytes += bytes;
  bytes_ += bytes;
  return true;
}

// `group` must be the one the bytes are charged to now, or another group's count would shrink.
void ListenerLimits::give(Account& account, const std::optional<boost::asio::ip::address>& group,
                          std::size_t bytes) {
  std::lock_guard lock(mutex_);
  bytes_ -= bytes;
  account.bytes -= bytes;
  if (!group) return;
  auto it = groups_.find(*group);
  if (it == groups_.end()) return;
  it->second.bytes -= bytes;
  forget_if_unused(it);
}

// Adds to the group's count only: `take` already charged these bytes to the listener and the
// connection.
bool ListenerLimits::move_to_group(const boost::asio::ip::address& group, std::size_t bytes) {
  // Nothing held: the group's entry is made when bytes arrive, so that a
  // request without a body leaves no entry behind.
  if (bytes == 0) return true;
  std::lock_guard lock(mutex_);
  auto it = groups_.try_emplace(group).first;
  if (bytes > caps_.address_share - std::min(it->second.bytes, caps_.address_share)) {
    forget_if_unused(it);
    return false;
  }
  it->second.bytes += bytes;
  return true;
}

boost::asio::ip::address ListenerLimits::request_client(const boost::asio::ip::address& peer,
                                                        std::string_view forwarded_for) const {
  namespace ip = boost::asio::ip;
  if (!caps_.trusted_proxy || forwarded_for.empty()) return peer;
  const ip::address plain = peer.is_v6() && peer.to_v6().is_v4_mapped()
                                ? ip::address(ip::make_address_v4(ip::v4_mapped, peer.to_v6()))
                                : peer;
  if (plain != *caps_.trusted_proxy) return peer;
  std::string_view last = forwarded_for;
  // Without a comma the whole value is the entry; "a, b" leaves " b", trimmed below.
  if (const auto comma = last.rfind(','); comma != std::string_view::npos) {
    last.remove_prefix(comma + 1);
  }
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  boost::system::error_code ec;
  const ip::address client = ip::make_address(last, ec);
  return ec ? peer : client;
}

std::size_t ListenerLimits::take_peak_connections() {
  std::lock_guard lock(mutex_);
  // The new peak starts at the connections still open, not at zero, since they belong to the next
  // period too.
  return std::exchange(peak_, open_);
}

bool burst_has_passed(std::size_t peak, std::size_t open) {
  // A few keep-alive clients coming and going hold little; a crowd that has
  // halved has freed a lot.
  constexpr std::size_t burst = 64;
  // From a peak of 200, 100 open passes both tests; from a peak of 100, 40 open fails the first,
  // as only 60 have closed.
  return peak >= open + burst && open <= peak / 2;
}

std::size_t ListenerLimits::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ListenerLimits::address_groups() const {
  std::lock_guard lock(mutex_);
  return groups_.size();
}

std::size_t ListenerLimits::reserved_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

ListenerLimits::Slot::~Slot() {
  // A moved-from slot has a null account, so each admission is released once.
  if (account_) account_->limits->release(*account_);
}

std::size_t ListenerLimits::Slot::reserved_bytes() const {
  std::lock_guard lock(account_->limits->mutex_);
  return account_->bytes;
}

ListenerLimits::Reservation::Reservation(std::shared_ptr<Account> account)
    : account_(std::move(account)), group_(account_->group) {}

bool ListenerLimits::Reservation::grow(std::size_t more) {
  if (more == 0) return true;
  if (!account_ || !account_->limits->take(*account_, group_, more)) return false;
  bytes_ += more;
  return true;
}

void ListenerLimits::Reservation::release() noexcept {
  if (account_ && bytes_ != 0) account_->limits->give(*account_, group_, bytes_);
  // Zeroing makes a second call, or the destructor after it, give nothing back.
  bytes_ = 0;
}

bool ListenerLimits::Reservation::charge_to_client(const boost::asio::ip::address& client) {
  // Only the proxy's connections have no group of their own; a reservation
  // moves once.
  if (!account_ || account_->group || group_) return true;
  std::optional<boost::asio::ip::address> group =
      address_group(client, account_->limits->caps_.trusted_proxy);
  // The forwarded client is the proxy itself: the bytes stay charged to the connection and
  // listener alone.
  if (!group) return true;
  if (!account_->limits->move_to_group(*group, bytes_)) return false;
  // Set only once the move succeeded, so later `grow` and `release` calls use the group that holds
  // the bytes.
  group_ = std::move(group);
  return true;
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited value is replaced by a finite one that callers can do arithmetic with.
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
  // A soft limit of 1,024 gives 768 connections; from 13,363 up, the memory budget decides, at
  // 13,107 floors of 20 KiB.
  return std::min({soft - descriptor_reserve, connection_ceiling,
                   connection_memory_budget / connection_floor_bytes});
}

}  // namespace varnhold::http
