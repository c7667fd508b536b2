#pragma once
// Waiting on an event instead of sleeping for a guess of how long it takes.

#include <chrono>
#include <thread>

namespace varnhold::test {

// Polls `condition` until it holds or `limit` has passed; whether it held. The
// deadline only bounds a failing test: a passing one returns as soon as the
// event has happened.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace varnhold::test
