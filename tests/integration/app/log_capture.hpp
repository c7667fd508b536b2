#pragma once
// The operator log redirected into memory for the life of the object, every
// line stamped with one fixed time, so tests compare lines exactly.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/oplog.hpp"
#include "support/eventually.hpp"

namespace varnhold::test {

// 2023-11-14T22:13:20Z
inline constexpr std::int64_t log_time = 1'700'000'000;
inline constexpr std::string_view log_stamp = "2023-11-14T22:13:20Z ";

class LogCapture {
 public:
  LogCapture() {
    oplog::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    oplog::set_clock([] { return log_time; });
  }
  ~LogCapture() {
    oplog::set_sink({});
    oplog::set_clock({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each without its stamp and line break.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      std::string_view rest = line;
      if (rest.starts_with(log_stamp)) rest.remove_prefix(log_stamp.size());
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      out.emplace_back(rest);
    }
    return out;
  }
  // The whole lines, as written.
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits, at most ten seconds, for `count` lines.
  bool wait_for(std::size_t count) const {
    return eventually([&] { return lines().size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace varnhold::test
