#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace utils {
// The replaceable wall clock. Set it before other threads start; only read afterwards.
extern std::function<std::chrono::system_clock::time_point()> Now;
// Milliseconds since the Unix epoch from the system clock directly, truncated.
int64_t UnixMilli();
}  // namespace utils
