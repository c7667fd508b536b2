#pragma once
// The moment the token and sign-in tests take as now.

#include <cstdint>

namespace varnhold::test {

inline constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z

}  // namespace varnhold::test
