// GET /api/activity, and the event sinks of a server.
#include "app/activity_handler.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/auth.hpp"
#include "app/responses.hpp"
#include "core/blocking.hpp"
#include "core/escape.hpp"
#include "core/oplog_sink.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "http/query.hpp"

namespace varnhold {

namespace {

using http::bhttp::status;

// Page sizes for `limit`: 50 when the parameter is absent, 500 at most. The refusal texts in
// read_query spell out 500 and 64 as literals, so a change to these constants needs the same
// change there.
constexpr std::size_t default_limit = 50;
constexpr std::size_t max_limit = 500;
constexpr std::size_t max_name_bytes = 64;

// Fields stay raw text, so read_query can tell an absent parameter (no filter, or the default)
// from a present one and word a refusal for each.
struct ActivityParams {
  std::optional<std::string> kind;
  std::optional<std::string> user;
  std::optional<std::string> account;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> join_id;
  std::optional<std::string> limit;
  std::optional<std::string> cursor;
  void fields(http::QueryFields& f) {
    f.optional("kind", kind);
    f.optional("user", user);
    f.optional("account", account);
    f.optional("since", since);
    f.optional("until", until);
    f.optional("join_id", join_id);
    f.optional("limit", limit);
    f.optional("cursor", cursor);
  }
};

// A parameter that reads but means nothing: 422, plain text like the house's
// other rejections.
http::Response invalid(std::string_view detail) {
  return http::text_response(status::unprocessable_entity,
                             "Invalid query parameter: " + std::string(detail));
}

// Digits only, read to the very end: "12x", "+5" and "-5" all give nothing. Eighteen digits reach
// at most 999,999,999,999,999,999, which fits in 64 bits, so a longer text is refused before it is
// read.
std::optional<std::int64_t> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Splits at the first dash: "1740830400000-42" gives time_ms 1740830400000 and id 42. Since both
// halves must be whole numbers, "-5-3" fails on its empty first half and "1-2-3" on its second,
// "2-3".
std::optional<ActivityCursor> parse_cursor(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto time_ms = whole_number(text.substr(0, dash));
  auto id = whole_number(text.substr(dash + 1));
  if (!time_ms || !id) return std::nullopt;
  return ActivityCursor{*time_ms, *id};
}

// The inverse of parse_cursor; the two must change together, or clients cannot send back the
// `next_cursor` they were given.
std::string format_cursor(const ActivityCursor& cursor) {
  return fmt::format("{}-{}", cursor.time_ms, cursor.id);
}

// The query string as a query, or the answer that refuses it.
std::expected<ActivityQuery, http::Response> read_query(const ActivityParams& params) {
  // Parameters are checked in a fixed order and the first bad one ends the reading, so an answer
  // names one problem at a time. The viewer is not set here; get_activity adds it.
  ActivityQuery query;
  if (params.kind) {
    std::string_view rest = *params.kind;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // Without a comma the count is npos and substr takes all that is left, so the last name goes
      // through the same lookup before the loop breaks. One unknown name refuses the whole list.
      const std::string_view name = rest.substr(0, comma);
      auto kind = event_kind_from_name(name);
      if (!kind) {
        return std::unexpected(invalid(
            fmt::format("`kind` holds {}, which is no kind of event", escape::json_string(name))));
      }
      query.kinds.push_back(*kind);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (params.user) {
    if (params.user->empty() || params.user->size() > max_name_bytes) {
      return std::unexpected(invalid("`user` must be 1 to 64 bytes"));
    }
    query.user = *params.user;
  }
  if (params.account) {
    // Normalized so that different spellings of a UUID ask for the same account; remove_account
    // also puts the canonical form in its events.
    query.account_uuid = normalize_uuid(*params.account);
    if (!query.account_uuid) return std::unexpected(invalid("`account` must be an account UUID"));
  }
  // Both time bounds share one check; the tuples hold pointers, so writing through `out` fills the
  // query itself. An absent bound stays unset.
  for (auto [name, text, out] : {std::tuple{"since", &params.since, &query.since_ms},
                                 std::tuple{"until", &params.until, &query.until_ms}}) {
    if (!*text) continue;
    auto seconds = parse_rfc3339(**text);
    // The upper limit also keeps the multiplication by 1000 below far from overflowing: the
    // largest result is 253,402,300,799,000.
    if (!seconds || *seconds < 0 || *seconds > 253'402'300'799) {
      return std::unexpected(invalid(
          fmt::format("`{}` must be an RFC 3339 date and time, e.g. 2025-03-01T12:00:00Z", name)));
    }
    *out = *seconds * 1000;
  }
  // Equal bounds pass, leaving a range of a single instant.
  if (query.since_ms && query.until_ms && *query.since_ms > *query.until_ms) {
    return std::unexpected(invalid("`since` is later than `until`"));
  }
  if (params.join_id) {
    if (params.join_id->empty() || params.join_id->size() > max_name_bytes ||
        !text::is_visible_ascii(*params.join_id)) {
      return std::unexpected(invalid("`join_id` must be 1 to 64 printable ASCII characters"));
    }
    query.join_id = *params.join_id;
  }
  query.limit = default_limit;
  if (params.limit) {
    auto limit = whole_number(*params.limit);
    // Checked while still signed, before the cast to size_t. Negative numbers already failed in
    // whole_number, so the lower bound catches 0.
    if (!limit || *limit < 1 || *limit > static_cast<std::int64_t>(max_limit)) {
      return std::unexpected(invalid("`limit` must be a whole number from 1 to 500"));
    }
    query.limit = static_cast<std::size_t>(*limit);
  }
  if (params.cursor) {
    query.after = parse_cursor(*params.cursor);
    if (!query.after) {
      return std::unexpected(invalid("`cursor` must be a `next_cursor` of an earlier page"));
    }
  }
  return query;
}

// Empty texts, an unset duration and a zero sign_in_id are left out rather than sent as empty
// values, and `committed` appears only when it is false. A reader must take a missing `committed`
// as true.
nlohmann::ordered_json event_json(const StoredEvent& stored) {
  const Event& e = stored.event;
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["id"] = stored.id;
  item["time"] = rfc3339_utc_ms(e.time_ms);
  item["kind"] = event_kind_name(e.kind);
  auto text = [&item](const char* name, const std::string& value) {
    if (!value.empty()) item[name] = value;
  };
  text("user", e.user);
  text("account_uuid", e.account_uuid);
  text("account_name", e.account_name);
  text("client_address", e.client_address);
  text("subject_user", e.subject_user);
  text("server_id", e.server_id);
  text("server_address", e.server_address);
  text("outcome", e.outcome);
  text("reason", e.reason);
  if (e.duration_ms) item["duration_ms"] = *e.duration_ms;
  text("join_id", e.join_id);
  if (e.sign_in_id != 0) item["sign_in_id"] = e.sign_in_id;
  text("request", e.request);
  if (!stored.committed) item["committed"] = false;
  return item;
}

nlohmann::ordered_json health_json(const ActivityHealth& health, bool admin) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["writable"] = health.writable;
  item["queued"] = health.queued;
  item["dropped"] = health.dropped;
  item["write_failures"] = health.write_failures;
  item["lost"] = health.lost;
  // SQLite's words may name the file's place on disk.
  if (admin && !health.last_error.empty()) item["last_error"] = health.last_error;
  return item;
}

}  // namespace

// The query string is judged before the record is looked for, so a bad parameter answers 422 even
// when there is no record, and a good one 404.
HandlerResult get_activity(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  auto params = http::query_params<ActivityParams>(request);
  if (!params) co_return std::move(params.error());
  auto query = read_query(*params);
  if (!query) co_return std::move(query.error());
  if (!state.activity) co_return http::make_response(status::not_found);

  const User& user = **caller;
  // Who is asking comes from the authenticated user, never from the query string; the `user`
  // parameter is only a filter.
  query->viewer =
      ActivityViewer{.admin = user.admin, .username = user.username, .uuids = user.uuids};
  std::shared_ptr<ActivityRecord> record = state.activity;
  ActivityQuery asked = std::move(*query);
  // The read holds its own handle to the record and its own copy of the query, so it depends on
  // neither the request nor the state while it runs off this coroutine.
  auto read = [record, asked] { return record->query(asked); };
  auto page = co_await run_blocking(read);
  if (!page) co_return http::make_response(status::internal_server_error);

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const StoredEvent& stored : page->events) events.push_back(event_json(stored));
  body["events"] = std::move(events);
  // Always present: null when the page names no successor, otherwise text that parse_cursor
  // accepts as `cursor`.
  body["next_cursor"] = page->next ? nlohmann::ordered_json(format_cursor(*page->next))
                                   : nlohmann::ordered_json(nullptr);
  // Asked after the page was read, so the counters may already include events later than those
  // listed.
  body["record"] = health_json(record->health(), user.admin);
  co_return json_response(body);
}

// Must run before the state is copied, as auth_layer does: it replaces handles, and an earlier
// copy would keep the old sinks and sign-in table.
void wire_events(AppState& state, std::shared_ptr<ActivityRecord> record) {
  auto sinks = std::make_shared<EventSinks>();
  sinks->add(oplog::sink());
  if (record) {
    sinks->add([record](const Event& event) { record->record(event); });
  }
  if (state.metrics) {
    // Captures the metrics handle of this moment; a handle put into the state later would not
    // receive these events.
    sinks->add([metrics = state.metrics](const Event& event) { metrics->event(event); });
  }
  // Moved only now, after the record's sink has taken its own copy. A null record leaves
  // `activity` empty, which get_activity answers with 404.
  state.activity = std::move(record);
  state.events = sinks;
  // A fresh table, so sign-ins started in the previous one are not carried over. It shares the
  // sinks given to `events`.
  state.sign_ins = std::make_shared<SignIns>(std::function<std::int64_t()>(), sinks);
}

ActivityOptions activity_options(const Config& config) {
  ActivityOptions options;
  options.retention_days = config.activity_days;
  options.max_bytes = config.activity_max_bytes;
  return options;
}

}  // namespace varnhold
