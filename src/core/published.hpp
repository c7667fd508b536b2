#pragma once
// The one shape of a stored document (users.toml, accounts_cache.json): an
// immutable snapshot behind an atomic shared_ptr, changed only by
//
//   copy → change → write whole → publish
//
// under one writer lock. Readers take the snapshot and never wait. A change
// works on a copy; `commit` writes the whole copy with the owner's `Write`
// and publishes it only once the write has succeeded. A change that fails,
// or is dropped without a commit, publishes nothing: the undo is to forget the
// copy. So a reader never sees a change whose write has not completed, and the
// published value always equals the file.
//
//   auto change = co_await published.begin_change();   // waits for the lock
//   change.value().push_back(record);
//   if (auto done = co_await change.commit(); !done) ...  // nothing changed
//
// The Published must outlive its changes; the lock is held until the change
// is destroyed. No network request may be made inside a change.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/error.hpp"

namespace varnhold {

template <class T>
class Published {
 public:
  // Writes a whole value to its file. Called with the writer lock held.
  using Write = std::function<boost::asio::awaitable<Result<void>>(const T&)>;

  Published(T initial, Write write)
      : current_(std::make_shared<const T>(std::move(initial))), write_(std::move(write)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The current value. Never waits.
  std::shared_ptr<const T> snapshot() const { return current_.load(); }

  class Change {
   public:
    // The working copy.
    T& value() { return working_; }

    // Writes the working copy and publishes it, only if the write succeeded.
    // At most once per change.
    boost::asio::awaitable<Result<void>> commit() {
      if (committed_) co_return fail("change already committed");
      auto written = co_await owner_->write_(working_);
      if (!written) co_return std::unexpected(std::move(written.error()));
      committed_ = true;
      owner_->current_.store(std::make_shared<const T>(std::move(working_)));
      co_return Result<void>{};
    }

   private:
    friend class Published;
    Change(Published& owner, AsyncMutex::Guard guard, T working)
        : owner_(&owner), guard_(std::move(guard)), working_(std::move(working)) {}

    Published* owner_;
    AsyncMutex::Guard guard_;
    T working_;
    bool committed_ = false;
  };

  // Waits for the writer lock and copies the current value.
  boost::asio::awaitable<Change> begin_change() {
    AsyncMutex::Guard guard = co_await writer_.lock();
    // Read after the lock: no other change can publish in between.
    std::shared_ptr<const T> current = snapshot();
    co_return Change(*this, std::move(guard), *current);
  }

  // Writes the current value again, serialised with the changes so that it
  // cannot land after a newer change's write.
  boost::asio::awaitable<Result<void>> write_current() {
    AsyncMutex::Guard guard = co_await writer_.lock();
    std::shared_ptr<const T> current = snapshot();
    co_return co_await write_(*current);
  }

 private:
  std::atomic<std::shared_ptr<const T>> current_;
  AsyncMutex writer_;
  Write write_;
};

}  // namespace varnhold
