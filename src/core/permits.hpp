#pragma once
// Try-only counting semaphores with RAII permits. Nothing ever waits on them:
// a caller either gets a permit at once or is refused.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace varnhold {

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&& other) noexcept {
      release();
      owner_ = std::move(other.owner_);
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    void release() {
      if (owner_) owner_->available_.fetch_add(1, std::memory_order_release);
      owner_.reset();
    }
    std::shared_ptr<Semaphore> owner_;
  };

  explicit Semaphore(std::size_t permits) : available_(static_cast<long>(permits)) {}

  // A permit now, or nothing when none is free. The semaphore must be owned
  // by a shared_ptr, which the permit keeps alive.
  std::optional<Permit> try_acquire() {
    long current = available_.load(std::memory_order_relaxed);
    while (current > 0) {
      if (available_.compare_exchange_weak(current, current - 1, std::memory_order_acquire)) {
        return Permit(shared_from_this());
      }
    }
    return std::nullopt;
  }

  std::size_t available() const {
    return static_cast<std::size_t>(available_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<long> available_;
};

// Per-user semaphores of `per_user` permits each, created on first use and
// never removed (one per user name that authenticated, so bounded by the
// users file).
class UserPermits {
 public:
  explicit UserPermits(std::size_t per_user = 1) : per_user_(per_user) {}

  std::shared_ptr<Semaphore> for_user(const std::string& username) {
    std::lock_guard lock(mutex_);
    auto& slot = table_[username];
    if (!slot) slot = std::make_shared<Semaphore>(per_user_);
    return slot;
  }

 private:
  std::size_t per_user_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Semaphore>> table_;
};

}  // namespace varnhold
