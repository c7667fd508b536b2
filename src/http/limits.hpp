#pragma once
// What every connection of one listener draws on: open connections (over all
// and per client address) and the memory of requests still arriving (bodies
// being buffered, HTTP/2 header lists of unfinished streams). Outside input
// grows none of them past its cap; each draw is an RAII value that gives back
// what it took.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace varnhold::http {

// The group a client address is counted in: an IPv4 address (also when mapped
// into IPv6) by itself, loopback ones included, an IPv6 address by its /64,
// the least one subscriber is given. A local client is a client like any
// other: only a trusted reverse proxy is not counted per address.
std::optional<boost::asio::ip::address> address_group(
    const boost::asio::ip::address& peer,
    const std::optional<boost::asio::ip::address>& trusted_proxy = std::nullopt);

class ListenerLimits : public std::enable_shared_from_this<ListenerLimits> {
 public:
  struct Caps {
    std::size_t max_connections = 0;
    std::size_t max_per_address = 0;  // connections per address group
    // Bytes of requests still arriving, over all; and what one connection and
    // one address group may hold of them, so that no one client takes it all.
    std::size_t budget = 0;
    std::size_t connection_share = 0;
    std::size_t address_share = 0;
    // A reverse proxy in front: its connections carry everyone's requests, so
    // they count against the listener's caps only.
    std::optional<boost::asio::ip::address> trusted_proxy;
  };
  class Slot;
  class Reservation;

  static std::shared_ptr<ListenerLimits> create(const Caps& caps);

  // A connection from `peer`, or none when a cap is reached.
  std::optional<Slot> admit(const boost::asio::ip::address& peer);
  // The address a request came from: `peer`, or, when `peer` is the trusted
  // proxy, the right-most entry of `forwarded_for` (the X-Forwarded-For
  // values in order), the one the proxy itself added. An entry that is no
  // plain IP address leaves `peer`.
  boost::asio::ip::address request_client(const boost::asio::ip::address& peer,
                                          std::string_view forwarded_for) const;

  std::size_t open_connections() const;
  // Bytes reserved over all connections.
  std::size_t reserved_bytes() const;
  // Address groups holding a connection or bytes now.
  std::size_t address_groups() const;
  // The most connections open at once since the last call (or creation).
  std::size_t take_peak_connections();

 private:
  struct Account;  // one connection's
  struct Group {
    std::size_t connections = 0;
    std::size_t bytes = 0;
  };

  explicit ListenerLimits(const Caps& caps) : caps_(caps) {}
  void release(const Account& account);
  bool take(Account& account, const std::optional<boost::asio::ip::address>& group,
            std::size_t bytes);
  void give(Account& account, const std::optional<boost::asio::ip::address>& group,
            std::size_t bytes);
  bool move_to_group(const boost::asio::ip::address& group, std::size_t bytes);
  void forget_if_unused(std::map<boost::asio::ip::address, Group>::iterator group);

  const Caps caps_;
  mutable std::mutex mutex_;  // held for counting only
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
  std::size_t bytes_ = 0;
  std::map<boost::asio::ip::address, Group> groups_;
};

// A claim on the request budget, charged to one connection and its address
// group; grows as the request's bytes arrive.
class ListenerLimits::Reservation {
 public:
  Reservation(Reservation&& other) noexcept
      : account_(std::move(other.account_)),
        group_(std::move(other.group_)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      release();
      account_ = std::move(other.account_);
      group_ = std::move(other.group_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Reservation() { release(); }

  // Takes `more` bytes; false, taking nothing, when the listener, the
  // connection or its address group has no room for them.
  bool grow(std::size_t more);
  std::size_t bytes() const { return bytes_; }
  // Gives back everything taken so far; the reservation may grow again.
  void release() noexcept;
  // On a connection of the trusted proxy, charges what this reservation holds
  // and takes from now on to the group of `client`, the address the proxy
  // forwarded for, so that each client behind the proxy holds its own share.
  // False, changing nothing, when that group has no room for what is held.
  // Elsewhere the connection's own group stays charged.
  bool charge_to_client(const boost::asio::ip::address& client);

 private:
  friend class ListenerLimits;
  explicit Reservation(std::shared_ptr<Account> account);
  std::shared_ptr<Account> account_;
  std::optional<boost::asio::ip::address> group_;  // the address group charged
  std::size_t bytes_ = 0;
};

class ListenerLimits::Slot {
 public:
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot();

  // An empty reservation charged to this connection.
  Reservation reservation() const { return Reservation(account_); }
  // What this connection's reservations hold now.
  std::size_t reserved_bytes() const;

 private:
  friend class ListenerLimits;
  explicit Slot(std::shared_ptr<Account> account) : account_(std::move(account)) {}
  std::shared_ptr<Account> account_;
};

// Whether the memory freed after a burst of connections is worth handing back
// to the system: the allocator keeps it otherwise. `peak` is the most
// connections open since the last check, `open` those open now.
bool burst_has_passed(std::size_t peak, std::size_t open);

// Raises the soft limit of open descriptors to the hard limit, so that idle
// sockets do not starve state-file writes and the outbound HTTPS client.
// Returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

// What an open connection costs at least, whatever it sends: its nghttp2
// session or parser, write buffer, coroutine frames and timers (an h2c
// connection reads into its thread's buffer). Measured: 2,500 idle h2c
// connections took 46 MiB, 18.9 KiB each (27 KiB with a read buffer each).
inline constexpr std::size_t connection_floor_bytes = 20 * 1024;
// The memory all connections' floors may take together.
inline constexpr std::size_t connection_memory_budget = 256 * 1024 * 1024;

// The default cap on open connections: the descriptor limit less a reserve
// for everything else the server opens, and no more than the connection
// memory budget holds floors.
std::size_t default_max_connections();

}  // namespace varnhold::http
