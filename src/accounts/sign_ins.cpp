/*
 * Tracks sign-ins in a table guarded by one mutex and reports their progress as events. Starting
 * one adds an entry and hands out a ticket, whose calls all pass through update(), which changes
 * the entry under the lock and emits the event after releasing it. Old entries are removed when a
 * sign-in starts or changes state, while reading the table only filters them.
 */
#include "accounts/sign_ins.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace varnhold {

namespace {

bool in_progress(const SignInEntry& entry) {
  return entry.state == SignInState::waiting || entry.state == SignInState::signing_in;
}

std::int64_t wall_clock() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

std::string_view state_name(SignInState state) {
  switch (state) {
    case SignInState::waiting:
      return "waiting";
    case SignInState::signing_in:
      return "signing_in";
    case SignInState::added:
      return "added";
    case SignInState::failed:
      return "failed";
    case SignInState::expired:
      return "expired";
  }
  return "failed";
}

// Empty arguments are replaced here, so the other methods use both members unchecked. The clock is
// called with mutex_ held and must not call back into this table.
SignIns::SignIns(std::function<std::int64_t()> now, std::shared_ptr<const EventSinks> events)
    : now_(now ? std::move(now) : std::function<std::int64_t()>(wall_clock)),
      events_(events ? std::move(events) : operator_log_only()) {}

// A moved-from ticket has no owner, so only the ticket that last held the sign-in reports here.
SignIns::Ticket::~Ticket() {
  if (owner_) failed("the sign-in stopped before it finished");
}

void SignIns::Ticket::signing_in() {
  if (owner_) owner_->update(id_, SignInState::signing_in, {});
}

void SignIns::Ticket::added(const std::string& player_name, const std::string& account_uuid) {
  if (!owner_) return;
  owner_->update(id_, SignInState::added, player_name, account_uuid);
  // Letting go of the owner makes later calls and the destructor do nothing, so the first result
  // stands.
  owner_.reset();
}

void SignIns::Ticket::failed(const std::string& reason) {
  if (!owner_) return;
  owner_->update(id_, SignInState::failed, reason);
  owner_.reset();
}

void SignIns::Ticket::expired(const std::string& reason) {
  if (!owner_) return;
  owner_->update(id_, SignInState::expired, reason);
  owner_.reset();
}

std::optional<SignIns::Ticket> SignIns::start(const std::string& started_by) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = now_();
    prune(now);
    // With four in progress, a fifth start returns here without using up an id or emitting an
    // event.
    if (std::ranges::count_if(entries_, in_progress) >=
        static_cast<std::ptrdiff_t>(max_in_progress)) {
      return std::nullopt;
    }
    id = next_id_++;
    entries_.push_back(SignInEntry{.id = id, .started_by = started_by, .started_at = now});
  }
  // Emitted before the ticket exists, so the start event precedes any other event of this id.
  events_->emit(Event{.kind = EventKind::sign_in_started, .user = started_by, .sign_in_id = id});
  return Ticket(shared_from_this(), id);
}

void SignIns::update(std::uint64_t id, SignInState state, const std::string& detail,
                     const std::string& account_uuid) {
  // Copied out under the lock, because prune() may erase the entry, and the event is built after
  // the lock is released.
  std::string started_by;
  {
    std::lock_guard lock(mutex_);
    auto entry = std::ranges::find(entries_, id, &SignInEntry::id);
    if (entry == entries_.end()) return;
    entry->state = state;
    if (state == SignInState::added) entry->player_name = detail;
    if (state == SignInState::failed || state == SignInState::expired) entry->reason = detail;
    started_by = entry->started_by;
    prune(now_());
  }
  Event event{.user = std::move(started_by), .sign_in_id = id};
  switch (state) {
    case SignInState::added:
      event.kind = EventKind::sign_in_added;
      event.account_uuid = account_uuid;
      event.account_name = detail;
      break;
    case SignInState::failed:
      event.kind = EventKind::sign_in_failed;
      event.reason = detail;
      break;
    case SignInState::expired:
      event.kind = EventKind::sign_in_expired;
      event.reason = detail;
      break;
    default:
      return;  // the way to a result is not an event of its own
  }
  events_->emit(std::move(event));
}

// The caller must hold mutex_.
void SignIns::prune(std::int64_t now) {
  // Sign-ins in progress always stay: they hold the places of the cap.
  std::erase_if(entries_, [now](const SignInEntry& entry) {
    return !in_progress(entry) && now - entry.started_at >= kept_seconds;
  });
  std::size_t finished = static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const SignInEntry& e) { return !in_progress(e); }));
  // Entries stand in starting order, so erasing from the front drops the oldest finished ones.
  // With 258 finished, the first two go, and those in progress between them are stepped over.
  for (auto it = entries_.begin(); finished > max_kept && it != entries_.end();) {
    if (in_progress(*it)) {
      ++it;
    } else {
      it = entries_.erase(it);
      --finished;
    }
  }
}

std::vector<SignInEntry> SignIns::recent() const {
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  std::vector<SignInEntry> out;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // Unlike prune(), this age test also leaves out sign-ins still in progress after 24 hours,
    // though they keep their place under the cap.
    if (now - it->started_at < kept_seconds) out.push_back(*it);
  }
  return out;
}

}  // namespace varnhold
