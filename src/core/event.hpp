#pragma once
// What happened, as one typed value: a sign-in, a token renewal, a join, a
// change of users, a login. Emitted where it happens and handed to the sinks
// that app/ wires at start (the operator log, the activity record); each sink
// decides what it keeps of it, so no event is described twice.
//
// An event carries only what the group may read: names, account UUIDs,
// addresses, results and readable reasons. Never a token, key, device or
// user code, cookie or cache key.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold {

enum class EventKind : std::uint8_t {
  sign_in_started,
  sign_in_added,
  sign_in_failed,
  sign_in_expired,
  token_renewed,
  token_renewal_failed,
  join,  // a tunnelled join's result line
  user_added,
  user_changed,
  user_removed,
  account_removed,
  login,
  login_failed,
  logout,
};

inline constexpr std::size_t event_kind_count = 14;

// The kind's name in the record and the API: "sign-in-started", "join", ...
std::string_view event_kind_name(EventKind kind);
std::optional<EventKind> event_kind_from_name(std::string_view name);

struct Event {
  EventKind kind = EventKind::join;
  // Unix milliseconds; EventSinks::emit stamps it when it is 0.
  std::int64_t time_ms = 0;
  // Who acted: the user who signed in, joined, changed a user, started a
  // sign-in or whose request caused a renewal. Empty when nobody is known (a
  // refused login).
  std::string user;
  // The account concerned, canonical UUID and player name, when there is one.
  std::string account_uuid;
  std::string account_name;
  // The address the request came from, when a request caused the event.
  std::string client_address;
  // The user that a user administration event changed.
  std::string subject_user;
  // A join: the server id as the client sent it, and the Minecraft server's
  // address when the client named it.
  std::string server_id;
  std::string server_address;
  // The result line of a join; for a user change "admin=… accounts=… new_key=…".
  std::string outcome;
  // Why it failed, in words for people: the sign-in page's reason, or the
  // session server's status and reason for a refused join.
  std::string reason;
  std::optional<std::int64_t> duration_ms;
  // The join this event belongs to (a join, or a renewal a join caused).
  std::string join_id;
  // The add-account sign-in's number, counted since the start.
  std::uint64_t sign_in_id = 0;
  // What asked for a renewal: "join" or "certificates".
  std::string request;
  // A user change as the operator log reports it.
  bool admin = false;
  std::size_t account_count = 0;
  bool new_key = false;

  bool operator==(const Event&) const = default;
};

// The sinks of one server. Sinks are added before serving and never removed;
// emitting then takes no lock of its own and calls each sink in turn on the
// emitting thread, so a sink must not block (the record queues, the
// operator log writes one line).
class EventSinks {
 public:
  using Sink = std::function<void(const Event&)>;
  using Clock = std::function<std::int64_t()>;  // Unix milliseconds

  explicit EventSinks(Clock clock = {});

  void add(Sink sink);
  void emit(Event event) const;

 private:
  Clock clock_;
  std::vector<Sink> sinks_;
};

// Sinks with the operator log alone: where events go when nothing else was
// wired (a store or table built without the server's sinks).
std::shared_ptr<const EventSinks> operator_log_only();

// The wall clock in Unix milliseconds.
std::int64_t unix_now_ms();

}  // namespace varnhold
