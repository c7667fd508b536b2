#pragma once
// What every connection of one listener draws on: open connections (over all
// and per client address) and the memory of request bodies being buffered.
// Outside input grows none of them past its cap; each draw is an RAII value
// that gives back what it took.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace varnhold::http {

class ListenerLimits : public std::enable_shared_from_this<ListenerLimits> {
 public:
  class Slot;
  class Reservation;

  // `per_address` does not apply to loopback peers: behind a reverse proxy
  // every connection comes from one of them.
  static std::shared_ptr<ListenerLimits> create(std::size_t max_connections,
                                                std::size_t max_per_address,
                                                std::size_t body_budget);

  // A connection from `peer`, or none when a cap is reached.
  std::optional<Slot> admit(const boost::asio::ip::address& peer);
  // `bytes` of request body, or none when the budget cannot hold them.
  std::optional<Reservation> reserve_body(std::size_t bytes);

  std::size_t open_connections() const;
  std::size_t body_bytes() const;
  // The most connections open at once since the last call (or creation).
  std::size_t take_peak_connections();

 private:
  ListenerLimits(std::size_t max_connections, std::size_t max_per_address, std::size_t body_budget);
  void release(const std::optional<boost::asio::ip::address>& peer);
  void release_body(std::size_t bytes);

  const std::size_t max_connections_;
  const std::size_t max_per_address_;
  const std::size_t body_budget_;
  mutable std::mutex mutex_;  // held for counting only
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_address_;
  std::size_t body_bytes_ = 0;
};

class ListenerLimits::Slot {
 public:
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot();

 private:
  friend class ListenerLimits;
  Slot(std::shared_ptr<ListenerLimits> limits, std::optional<boost::asio::ip::address> peer)
      : limits_(std::move(limits)), peer_(std::move(peer)) {}
  std::shared_ptr<ListenerLimits> limits_;
  std::optional<boost::asio::ip::address> peer_;  // counted per address
};

class ListenerLimits::Reservation {
 public:
  Reservation(Reservation&& other) noexcept
      : limits_(std::move(other.limits_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      give_back();
      limits_ = std::move(other.limits_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Reservation() { give_back(); }

 private:
  friend class ListenerLimits;
  Reservation(std::shared_ptr<ListenerLimits> limits, std::size_t bytes)
      : limits_(std::move(limits)), bytes_(bytes) {}
  void give_back() noexcept;
  std::shared_ptr<ListenerLimits> limits_;
  std::size_t bytes_;
};

// Whether the memory freed after a burst of connections is worth handing back
// to the system: the allocator keeps it otherwise. `peak` is the most
// connections open since the last check, `open` those open now.
bool burst_has_passed(std::size_t peak, std::size_t open);

// Raises the soft limit of open descriptors to the hard limit, so that idle
// sockets do not starve state-file writes and the outbound HTTPS client.
// Returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

// The default cap on open connections: the descriptor limit less a reserve
// for everything else the server opens.
std::size_t default_max_connections();

}  // namespace varnhold::http
