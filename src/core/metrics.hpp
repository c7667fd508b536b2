#pragma once
// The server's metrics, counted where things happen and written out in
// Prometheus's text format (0.0.4) when scraped.
//
// Counting must cost almost nothing on the request path: every counter is a
// slot in a few per-thread shards (cache-line aligned), so two worker threads
// never write the same line; a thread adds to its own shard with a relaxed
// atomic and a scrape sums the shards. Every label value a metric can take is
// fixed when the metrics are made, so each series is there from the start, at
// 0, and no label ever carries a user, account, key or address.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.hpp"

namespace varnhold {

// Counter slots in per-thread shards.
class ShardedCounters {
 public:
  explicit ShardedCounters(std::size_t slots);

  void add(std::size_t slot, std::uint64_t n = 1) noexcept {
    cells_[shard_base() + slot].value.fetch_add(n, std::memory_order_relaxed);
  }
  // The slot's total over all shards.
  std::uint64_t sum(std::size_t slot) const noexcept;
  std::size_t size() const { return slots_; }

  // Threads are spread over this many shards, in the order they first count.
  static constexpr std::size_t shard_count = 8;

 private:
  struct Cell {
    std::atomic<std::uint64_t> value{0};
  };
  // One shard's slots start on a cache line of their own.
  static constexpr std::size_t cells_per_line = 64 / sizeof(Cell);
  std::size_t shard_base() const noexcept;

  std::size_t slots_;
  std::size_t stride_;  // slots rounded up to whole cache lines
  std::unique_ptr<Cell[]> owned_;
  Cell* cells_ = nullptr;  // owned_, moved up to a cache-line boundary
};

// The upper bounds of every duration histogram, in seconds.
inline constexpr std::array<double, 12> duration_buckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                            0.25,  0.5,   1,    2.5,   5,    10};

// Why the server turned a client away.
enum class RefusalCause : std::uint8_t {
  connection_cap,     // open connections over all or from one address
  body_budget,        // a request body that the request budget has no room for
  header_budget,      // a header block too large, or one the budget has no room for
  origin,             // a cookie-authenticated change from a foreign Origin
  sign_in_cap,        // add-account sign-ins already in progress
  session_cap,        // tunnels (join sessions) already open, over all or the user's
  user_outbound_cap,  // a user's requests to the Minecraft services already in flight
  outbound_cap,       // everyone's requests to the Minecraft services already in flight
};
inline constexpr std::size_t refusal_cause_count = 8;

// The outside services the server calls.
enum class OutboundService : std::uint8_t { microsoft, xbox, xsts, minecraft };
inline constexpr std::size_t outbound_service_count = 4;

enum class OutboundOutcome : std::uint8_t {
  ok,          // an answer with a 2xx status
  http_error,  // an answer with another status
  timeout,     // no answer within the time limit
  failed,      // no answer: connection, TLS or protocol failure
};
inline constexpr std::size_t outbound_outcome_count = 4;

// What a scrape reads from elsewhere rather than counting.
struct MetricsSample {
  std::uint64_t connections_open = 0;
  std::uint64_t body_budget_bytes = 0;
  std::uint64_t tunnels_open = 0;
  std::uint64_t activity_write_failures = 0;
};

class Metrics {
 public:
  Metrics();

  // The route templates of the HTTP counters (index 0 is the fallback, the
  // static files). Set once, before serving; requests are not counted before.
  void set_routes(std::vector<std::string> templates);
  // Read at every scrape; set once, before serving.
  void set_sampler(std::function<MetricsSample()> sampler);

  // One request answered by the handler chain. `route` is the router's index.
  void http_request(bool http2, std::size_t route, unsigned status,
                    std::chrono::nanoseconds took) noexcept;
  void refused(RefusalCause cause) noexcept;
  void outbound(OutboundService service, OutboundOutcome outcome,
                std::chrono::nanoseconds took) noexcept;
  // The events sink: joins, sign-ins, renewals and logins.
  void event(const Event& event) noexcept;

  // The whole exposition, with the process's own metrics read from
  // /proc/self (blocking reads: call it off the I/O threads).
  std::string render() const;

 private:
  struct Routes;

  void observe(std::size_t first_slot, std::chrono::nanoseconds took) noexcept;

  ShardedCounters counters_;
  std::shared_ptr<Routes> routes_;
  std::function<MetricsSample()> sampler_;
  double start_time_seconds_;
};

// The bucket index of `seconds` (duration_buckets.size() for +Inf).
std::size_t duration_bucket(std::chrono::nanoseconds took) noexcept;

// The status class label of an HTTP status: "1xx" to "5xx".
std::string_view status_class(unsigned status) noexcept;

// The label of a join's result line: "ok", "handshake", "timeout", "write",
// "read", "status" (the last word of the line), "other" for anything else.
std::string_view join_result_label(std::string_view line) noexcept;

}  // namespace varnhold
