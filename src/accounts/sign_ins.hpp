#pragma once
// The add-account sign-ins of the last 24 hours, kept in memory only: who
// started each, where it stands and, when it did not work, why. The table
// also caps the sign-ins in progress, and every change of a sign-in's state
// is an event as it happens (the operator log writes it so):
//
//   sign-in-started id=3 by=admin
//   sign-in-added   id=3 by=admin player=Steve
//   sign-in-failed  id=3 by=admin reason="..."
//   sign-in-expired id=3 by=admin reason="nobody confirmed the code within 15 minutes"
//
// Nothing secret is kept: no code, link, token or cache key.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.hpp"

namespace varnhold {

enum class SignInState {
  waiting,     // for the person to confirm the code (or for the code itself)
  signing_in,  // confirmed: Xbox Live, Minecraft login and profile are running
  added,
  failed,
  expired,  // nobody confirmed the code in time
};

// "waiting", "signing_in", "added", "failed", "expired".
std::string_view state_name(SignInState state);

struct SignInEntry {
  std::uint64_t id = 0;
  std::string started_by;
  std::int64_t started_at = 0;  // Unix seconds
  SignInState state = SignInState::waiting;
  std::string player_name;  // when added
  std::string reason;       // when failed or expired

  bool operator==(const SignInEntry&) const = default;
};

class SignIns : public std::enable_shared_from_this<SignIns> {
 public:
  // Sign-ins in progress at once; each holds a device code and a polling task.
  static constexpr std::size_t max_in_progress = 4;
  static constexpr std::int64_t kept_seconds = 24 * 3600;
  // Finished sign-ins kept at most, oldest dropped first.
  static constexpr std::size_t max_kept = 256;

  // `now`: the wall clock in Unix seconds (replaceable for tests); `events`:
  // where the sign-ins' events go (the operator log alone when none).
  explicit SignIns(std::function<std::int64_t()> now = {},
                   std::shared_ptr<const EventSinks> events = {});

  // One sign-in in progress. Ending it (added, failed, expired) frees its
  // place; dropped while still in progress, it ends as failed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    std::uint64_t id() const { return id_; }
    void signing_in();
    // The account stored: its player name and canonical UUID.
    void added(const std::string& player_name, const std::string& account_uuid = {});
    void failed(const std::string& reason);
    void expired(const std::string& reason);

   private:
    friend class SignIns;
    Ticket(std::shared_ptr<SignIns> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<SignIns> owner_;  // none once ended
    std::uint64_t id_;
  };

  // A new sign-in started by `started_by`, or none while max_in_progress
  // are in progress. The table must be owned by a shared_ptr.
  std::optional<Ticket> start(const std::string& started_by);

  // The sign-ins started in the last 24 hours, newest first.
  std::vector<SignInEntry> recent() const;

 private:
  void update(std::uint64_t id, SignInState state, const std::string& detail,
              const std::string& account_uuid = {});
  void prune(std::int64_t now);

  std::function<std::int64_t()> now_;
  std::shared_ptr<const EventSinks> events_;
  mutable std::mutex mutex_;
  std::vector<SignInEntry> entries_;  // oldest first
  std::uint64_t next_id_ = 1;
};

}  // namespace varnhold
