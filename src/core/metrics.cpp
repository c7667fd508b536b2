/*
 * Counts server events in sharded atomic slots and turns the totals into text on each scrape. The
 * fixed families share one slot array laid out by the _at offsets, while HTTP counts live in a
 * second array sized when the routes are set. Recording maps an enum, a status or a result line to
 * an offset and adds to it; render walks the same offsets, so both sides must agree on the layout
 * and on the order of the label arrays. Routes and sampler are plain members without a lock, so
 * they must be set before other threads count or render.
 */
#include "core/metrics.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace varnhold {

namespace {

// Threads take shards in turn, the first time each one counts.
std::atomic<std::size_t> next_metrics_shard{0};

// The index is chosen once per thread and kept for the thread's life. Turns wrap at shard_count:
// the first eight threads get shards 0 to 7 and the ninth shares shard 0, which loses no counts
// because add is an atomic fetch_add.
std::size_t shard_of_this_thread() noexcept {
  thread_local const std::size_t shard =
      next_metrics_shard.fetch_add(1, std::memory_order_relaxed) % ShardedCounters::shard_count;
  return shard;
}

// An entry's index is its slot offset from joins_at. join_result_label relies on "ok" being first
// and "other" last.
constexpr std::array<std::string_view, 7> join_results = {"ok",   "handshake", "timeout", "write",
                                                          "read", "status",    "other"};
// Metrics::event adds to these by literal index, 0 to 3, so reordering the labels would move
// counts to the wrong series.
constexpr std::array<std::string_view, 4> sign_in_outcomes = {"started", "added", "failed",
                                                              "expired"};
constexpr std::array<std::string_view, 2> renewal_outcomes = {"renewed", "failed"};
constexpr std::array<std::string_view, 2> login_outcomes = {"ok", "failed"};
// Indexed by the value of RefusalCause, so the order must match the enum. A list shorter than
// refusal_cause_count still compiles and leaves the remaining labels empty.
constexpr std::array<std::string_view, refusal_cause_count> refusal_causes = {
    "connection_cap", "body_budget", "header_budget",     "origin",
    "sign_in_cap",    "session_cap", "user_outbound_cap", "outbound_cap"};
constexpr std::array<std::string_view, outbound_service_count> outbound_services = {
    "microsoft", "xbox", "xsts", "minecraft"};
// In the order of OutboundOutcome, whose value is the offset within a service's group of four
// slots.
constexpr std::array<std::string_view, outbound_outcome_count> outbound_outcomes = {
    "ok", "http_error", "timeout", "failed"};
// h1 comes first because http_request skips one block of status classes for HTTP/2.
constexpr std::array<std::string_view, 2> http_protocols = {"h1", "h2"};
constexpr std::array<std::string_view, 5> status_classes = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// A histogram's slots: one per bucket (+Inf last), not cumulative, then the
// sum of the observations in nanoseconds.
constexpr std::size_t histogram_slots = duration_buckets.size() + 2;

// Where each family starts among the fixed counters.
constexpr std::size_t joins_at = 0;
// Each family begins where the previous one ends. With 7 join results and 14 slots per histogram,
// joins take slots 0 to 6, their durations 7 to 20, and sign-ins start at 21.
constexpr std::size_t join_duration_at = joins_at + join_results.size();
constexpr std::size_t sign_ins_at = join_duration_at + histogram_slots;
constexpr std::size_t renewals_at = sign_ins_at + sign_in_outcomes.size();
constexpr std::size_t logins_at = renewals_at + renewal_outcomes.size();
constexpr std::size_t refusals_at = logins_at + login_outcomes.size();
constexpr std::size_t outbound_at = refusals_at + refusal_causes.size();
// One histogram per service follows the 4 * 4 outcome counters: 37 + 16 = 53, which makes
// fixed_slots 53 + 4 * 14 = 109.
constexpr std::size_t outbound_duration_at =
    outbound_at + outbound_services.size() * outbound_outcomes.size();
constexpr std::size_t fixed_slots =
    outbound_duration_at + outbound_services.size() * histogram_slots;

constexpr std::size_t http_series_per_route = http_protocols.size() * status_classes.size();

// A label value with the exposition format's escapes (backslash, quote, newline).
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_number(double value) {
  return fmt::format("{}", value);
}

// Write this once per family, directly before its samples. The help text is copied without
// escaping, so it must hold no backslash or newline.
void family_head(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// One histogram series from its slots; `labels` is "" or `key="value",`.
void write_histogram(std::string& out, std::string_view name, std::string_view labels,
                     const ShardedCounters& counters, std::size_t first) {
  // Slots hold separate bucket counts, but the format wants each bucket to include the smaller
  // ones: slots 2, 3, 0 are written as 2, 5, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= duration_buckets.size(); ++i) {
    cumulative += counters.sum(first + i);
    const std::string le =
        i < duration_buckets.size() ? format_number(duration_buckets[i]) : "+Inf";
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels, le,
                   cumulative);
  }
  // The slot after the +Inf bucket holds whole nanoseconds, so the atomic add stays an integer
  // one; the division turns them into seconds.
  const double sum_seconds =
      static_cast<double>(counters.sum(first + duration_buckets.size() + 1)) / 1e9;
  // The trailing comma is needed before le but not here: `route="/x",` becomes `{route="/x"}`, and
  // empty labels give no braces at all. The count reuses the last cumulative value, so it equals
  // the +Inf bucket even if other threads count meanwhile.
  std::string_view bare = labels.empty() ? labels : labels.substr(0, labels.size() - 1);
  const std::string braces = bare.empty() ? std::string() : fmt::format("{{{}}}", bare);
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braces,
                 format_number(sum_seconds), name, braces, cumulative);
}

// One labelled counter family over a list of label values.
template <std::size_t N>
void write_counter_family(std::string& out, std::string_view name, std::string_view help,
                          std::string_view label, const std::array<std::string_view, N>& values,
                          const ShardedCounters& counters, std::size_t first) {
  family_head(out, name, "counter", help);
  for (std::size_t i = 0; i < N; ++i) {
    fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, values[i],
                   counters.sum(first + i));
  }
}

void write_single(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, double value) {
  family_head(out, name, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, format_number(value));
}

void write_gauge(std::string& out, std::string_view name, std::string_view help, double value) {
  write_single(out, name, "gauge", help, value);
}

// A field whose source can't be read keeps its 0.
struct ProcessReading {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;
};

// From /proc/self alone: the packaged unit hides the rest of /proc.
ProcessReading read_process() {
  ProcessReading reading;
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at field 3.
  const std::size_t close = stat.rfind(')');
  // The search runs from the end because the command name may itself hold a ')'. If the file can't
  // be read, there is none, and the CPU and memory figures stay 0.
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(std::move(word));
    // field[0] is field 3 (state): utime is 14, stime 15, vsize 23, rss 24.
    auto at = [&field](std::size_t number) -> double {
      // Takes the field numbers of proc(5), counted from 1, so number 14 is field[11]. A field
      // that is absent or not a number reads as 0.
      const std::size_t index = number - 3;
      if (index >= field.size()) return 0;
      try {
        return std::stod(field[index]);
      } catch (...) {
        return 0;
      }
    };
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // CPU times are in clock ticks: 150 user and 100 system ticks at 100 per second give 2.5
    // seconds. The resident size below is in pages, hence its factor, while the virtual size is
    // already in bytes.
    if (ticks > 0) reading.cpu_seconds = (at(14) + at(15)) / ticks;
    reading.virtual_bytes = at(23);
    reading.resident_bytes = at(24) * page;
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Leaves out the "." and ".." entries, which are not descriptors.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // Less the one this listing held open.
    reading.open_fds = static_cast<double>(count > 0 ? count - 1 : 0);
  }
  rlimit limit{};
  // An unlimited or unreadable limit is reported as 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    reading.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return reading;
}

}  // namespace

// Rounds the slots up to whole lines: with 8-byte cells, 109 slots give a stride of 112, and eight
// shards need 896 cells. The spare line of 8 cells leaves room to move the start up to a 64-byte
// boundary. owned_ is sized from stride_, so stride_ must stay declared before it.
ShardedCounters::ShardedCounters(std::size_t slots)
    : slots_(slots),
      stride_((slots + cells_per_line - 1) / cells_per_line * cells_per_line),
      owned_(std::make_unique<Cell[]>(stride_ * shard_count + cells_per_line)) {
  // Start on a cache line, so each shard's lines belong to it alone.
  void* raw = owned_.get();
  // std::align takes raw and space by reference and may change both, so ownership stays with
  // owned_ and cells_ only points into it.
  std::size_t space = (stride_ * shard_count + cells_per_line) * sizeof(Cell);
  cells_ = static_cast<Cell*>(std::align(64, stride_ * shard_count * sizeof(Cell), raw, space));
}

std::size_t ShardedCounters::shard_base() const noexcept {
  return shard_of_this_thread() * stride_;
}

// Relaxed loads, one shard after another: the total may miss additions made during the loop, and
// two slots read in turn are not a joint snapshot.
std::uint64_t ShardedCounters::sum(std::size_t slot) const noexcept {
  std::uint64_t total = 0;
  for (std::size_t shard = 0; shard < shard_count; ++shard) {
    total += cells_[shard * stride_ + slot].value.load(std::memory_order_relaxed);
  }
  return total;
}

// A bound belongs to its own bucket, as le means "less than or equal": 5 ms gives index 1,
// slightly more gives 2. Anything above 10 seconds ends at 12, the +Inf slot, and a negative
// duration lands in bucket 0.
std::size_t duration_bucket(std::chrono::nanoseconds took) noexcept {
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t i = 0;
  while (i < duration_buckets.size() && seconds > duration_buckets[i]) ++i;
  return i;
}

// Integer division picks the class, so 404 gives 4 and "4xx". A status outside 100 to 599, such as
// 0, is put under "5xx"; http_request applies the same rule to its slots.
std::string_view status_class(unsigned status) noexcept {
  const unsigned hundreds = status / 100;
  if (hundreds < 1 || hundreds > 5) return status_classes[4];
  return status_classes[hundreds - 1];
}

// Matches the line exactly, without trimming: "VARNHOLD/1 ERROR timeout" gives "timeout", while a
// trailing space or line break gives "other". The returned view is into the constant label table,
// never into the argument, so it outlives the line.
std::string_view join_result_label(std::string_view line) noexcept {
  constexpr std::string_view prefix = "VARNHOLD/1 ";
  if (!line.starts_with(prefix)) return join_results.back();
  std::string_view rest = line.substr(prefix.size());
  if (rest == "OK") return join_results[0];
  constexpr std::string_view error = "ERROR ";
  if (rest.starts_with(error)) {
    rest.remove_prefix(error.size());
    // Starts after "ok" and stops before "other", so an error line naming either word falls
    // through to "other".
    for (std::size_t i = 1; i + 1 < join_results.size(); ++i) {
      if (rest == join_results[i]) return join_results[i];
    }
  }
  return join_results.back();
}

// The HTTP slots: 10 request counters for each route, all routes first, then 14 histogram slots
// for each route. With 3 routes the histograms start at 30, and route 1's at 44.
struct Metrics::Routes {
  explicit Routes(std::vector<std::string> names)
      : templates(std::move(names)),
        counters(templates.size() * (http_series_per_route + histogram_slots)) {}
  std::size_t duration_at(std::size_t route) const {
    return templates.size() * http_series_per_route + route * histogram_slots;
  }

  // Must stay declared before counters, whose size is computed from it during construction.
  std::vector<std::string> templates;
  ShardedCounters counters;
};

// The start time reported is the wall clock at this construction.
Metrics::Metrics()
    : counters_(fixed_slots),
      start_time_seconds_(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count()) {}

// Replaces the whole object, so a second call would drop the HTTP counts so far. The pointer is
// swapped without synchronisation while http_request reads it unlocked.
void Metrics::set_routes(std::vector<std::string> templates) {
  routes_ = std::make_shared<Routes>(std::move(templates));
}

void Metrics::set_sampler(std::function<MetricsSample()> sampler) {
  sampler_ = std::move(sampler);
}

// Adds to one bucket and to the sum slot behind the buckets; first_slot must be the start of a
// histogram in counters_. A negative duration is clamped to 0, since casting it to unsigned would
// add a huge number to the sum.
void Metrics::observe(std::size_t first_slot, std::chrono::nanoseconds took) noexcept {
  counters_.add(first_slot + duration_bucket(took));
  counters_.add(first_slot + duration_buckets.size() + 1,
                static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
}

// Does nothing before the routes are set or for an index beyond them, which would otherwise reach
// into another route's slots or past the array.
void Metrics::http_request(bool http2, std::size_t route, unsigned status,
                           std::chrono::nanoseconds took) noexcept {
  Routes* routes = routes_.get();
  if (routes == nullptr || route >= routes->templates.size()) return;
  // For route 2 over HTTP/2 with status 404, the class is 3 and the slot 2 * 10 + 5 + 3 = 28.
  const unsigned hundreds = status / 100;
  const std::size_t klass = hundreds >= 1 && hundreds <= 5 ? hundreds - 1 : 4;
  // Slots of a route: h1's five classes, then h2's.
  const std::size_t series =
      route * http_series_per_route + (http2 ? status_classes.size() : 0) + klass;
  ShardedCounters& counters = routes->counters;
  counters.add(series);
  const std::size_t first = routes->duration_at(route);
  counters.add(first + duration_bucket(took));
  counters.add(first + duration_buckets.size() + 1,
               static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
}

void Metrics::refused(RefusalCause cause) noexcept {
  counters_.add(refusals_at + static_cast<std::size_t>(cause));
}

// Each call feeds both outbound families, whatever the outcome. An xbox timeout (1 and 2) adds to
// slot 37 + 1 * 4 + 2 = 43, and its duration goes to the histogram at 53 + 14 = 67.
void Metrics::outbound(OutboundService service, OutboundOutcome outcome,
                       std::chrono::nanoseconds took) noexcept {
  const auto s = static_cast<std::size_t>(service);
  counters_.add(outbound_at + s * outbound_outcomes.size() + static_cast<std::size_t>(outcome));
  observe(outbound_duration_at + s * histogram_slots, took);
}

// Turns a join's label back into its index by searching join_results; the search stops at the last
// entry, so the index stays in range.
void Metrics::event(const Event& event) noexcept {
  switch (event.kind) {
    case EventKind::join: {
      const std::string_view label = join_result_label(event.outcome);
      std::size_t index = 0;
      while (index + 1 < join_results.size() && join_results[index] != label) ++index;
      counters_.add(joins_at + index);
      // A join without a duration is still counted by result, so the histogram's count can be
      // lower than the joins total.
      if (event.duration_ms) {
        observe(join_duration_at, std::chrono::milliseconds(*event.duration_ms));
      }
      return;
    }
    case EventKind::sign_in_started:
      counters_.add(sign_ins_at + 0);
      return;
    case EventKind::sign_in_added:
      counters_.add(sign_ins_at + 1);
      return;
    case EventKind::sign_in_failed:
      counters_.add(sign_ins_at + 2);
      return;
    case EventKind::sign_in_expired:
      counters_.add(sign_ins_at + 3);
      return;
    case EventKind::token_renewed:
      counters_.add(renewals_at + 0);
      return;
    case EventKind::token_renewal_failed:
      counters_.add(renewals_at + 1);
      return;
    case EventKind::login:
      counters_.add(logins_at + 0);
      return;
    case EventKind::login_failed:
      counters_.add(logins_at + 1);
      return;
    default:
      return;  // changes of users and logouts are the record's, not a rate to watch
  }
}

// Builds the text family by family, reading slots while other threads may still be counting, so
// figures of different families can be slightly apart.
std::string Metrics::render() const {
  std::string out;
  out.reserve(16 * 1024);
  const ProcessReading process = read_process();
  write_single(out, "process_cpu_seconds_total", "counter",
               "User and system CPU time spent, in seconds.", process.cpu_seconds);
  write_gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
              process.resident_bytes);
  write_gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
              process.virtual_bytes);
  write_gauge(out, "process_open_fds", "Open file descriptors.", process.open_fds);
  write_gauge(out, "process_max_fds", "The limit of open file descriptors.", process.max_fds);
  write_gauge(out, "process_start_time_seconds",
              "Start time of the process since the Unix epoch, in seconds.", start_time_seconds_);

  // Until set_routes has run there are no HTTP slots, and both HTTP families are left out.
  if (const Routes* routes = routes_.get()) {
    family_head(out, "varnhold_http_requests_total", "counter",
                "HTTP requests answered, by protocol, route template and status class.");
    for (std::size_t r = 0; r < routes->templates.size(); ++r) {
      const std::string route = escape_label(routes->templates[r]);
      for (std::size_t p = 0; p < http_protocols.size(); ++p) {
        for (std::size_t c = 0; c < status_classes.size(); ++c) {
          // Must mirror the slot arithmetic in http_request: route, then protocol, then status
          // class.
          const std::size_t slot = r * http_series_per_route + p * status_classes.size() + c;
          fmt::format_to(
              std::back_inserter(out),
              "varnhold_http_requests_total{{protocol=\"{}\",route=\"{}\",status=\"{}\"}} "
              "{}\n",
              http_protocols[p], route, status_classes[c], routes->counters.sum(slot));
        }
      }
    }
    family_head(out, "varnhold_http_request_duration_seconds", "histogram",
                "Time from a request's arrival to its answer, by route template.");
    for (std::size_t r = 0; r < routes->templates.size(); ++r) {
      // The template is escaped here because it becomes a label value, and the trailing comma is
      // what write_histogram expects.
      const std::string labels = fmt::format("route=\"{}\",", escape_label(routes->templates[r]));
      write_histogram(out, "varnhold_http_request_duration_seconds", labels, routes->counters,
                      routes->duration_at(r));
    }
  }

  write_counter_family(out, "varnhold_joins_total", "Tunnelled joins, by result line.", "result",
                       join_results, counters_, joins_at);
  family_head(out, "varnhold_join_duration_seconds", "histogram",
              "Time from a tunnel's switch to its join's result line.");
  write_histogram(out, "varnhold_join_duration_seconds", "", counters_, join_duration_at);
  write_counter_family(out, "varnhold_sign_ins_total",
                       "Add-account sign-ins, started and by how they ended.", "outcome",
                       sign_in_outcomes, counters_, sign_ins_at);
  write_counter_family(out, "varnhold_token_renewals_total",
                       "Renewals of an account's Minecraft token, by outcome.", "outcome",
                       renewal_outcomes, counters_, renewals_at);
  write_counter_family(out, "varnhold_logins_total", "Logins to the web interface, by outcome.",
                       "outcome", login_outcomes, counters_, logins_at);
  write_counter_family(out, "varnhold_refusals_total", "Clients turned away, by cause.", "cause",
                       refusal_causes, counters_, refusals_at);

  family_head(out, "varnhold_outbound_requests_total", "counter",
              "Requests to the outside services, by service and outcome.");
  for (std::size_t s = 0; s < outbound_services.size(); ++s) {
    for (std::size_t o = 0; o < outbound_outcomes.size(); ++o) {
      fmt::format_to(std::back_inserter(out),
                     "varnhold_outbound_requests_total{{service=\"{}\",outcome=\"{}\"}} {}\n",
                     outbound_services[s], outbound_outcomes[o],
                     counters_.sum(outbound_at + s * outbound_outcomes.size() + o));
    }
  }
  family_head(out, "varnhold_outbound_request_duration_seconds", "histogram",
              "Time a request to an outside service took, by service.");
  for (std::size_t s = 0; s < outbound_services.size(); ++s) {
    const std::string labels = fmt::format("service=\"{}\",", outbound_services[s]);
    write_histogram(out, "varnhold_outbound_request_duration_seconds", labels, counters_,
                    outbound_duration_at + s * histogram_slots);
  }

  // Called once per scrape, on the calling thread; without a sampler these figures are written as
  // 0.
  const MetricsSample sample = sampler_ ? sampler_() : MetricsSample{};
  write_gauge(out, "varnhold_connections_open", "Client connections open now.",
              static_cast<double>(sample.connections_open));
  write_gauge(out, "varnhold_tunnels_open", "Join tunnels open now.",
              static_cast<double>(sample.tunnels_open));
  write_gauge(out, "varnhold_body_budget_bytes",
              "Bytes of the request budget held now by requests still arriving.",
              static_cast<double>(sample.body_budget_bytes));
  family_head(out, "varnhold_activity_write_failures_total", "counter",
              "Failed attempts to open the activity record or write a batch of events to it.");
  // Written as an integer instead of through write_single, whose double would round counts above
  // 2^53.
  fmt::format_to(std::back_inserter(out), "varnhold_activity_write_failures_total {}\n",
                 sample.activity_write_failures);
  return out;
}

}  // namespace varnhold
