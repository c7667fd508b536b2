#pragma once
// One series' value in a Metrics object's exposition, for tests that check a
// counter moved.

#include <string>
#include <string_view>

#include "core/metrics.hpp"

namespace varnhold::test {

// The value of the sample line `series` (name and labels exactly as written),
// or -1 when there is none.
inline double metric_value(const Metrics& metrics, std::string_view series) {
  const std::string text = metrics.render();
  const std::string start = std::string(series) + " ";
  std::size_t at = text.starts_with(start) ? 0 : text.find("\n" + start);
  if (at == std::string::npos) return -1;
  if (at != 0) ++at;
  const std::size_t value = at + start.size();
  return std::stod(text.substr(value, text.find('\n', value) - value));
}

}  // namespace varnhold::test
