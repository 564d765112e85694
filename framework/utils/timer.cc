#include "framework/utils/timer.h"

namespace utils {

std::function<std::chrono::system_clock::time_point()> Now = [] {
  return std::chrono::system_clock::now();
};

int64_t UnixMilli() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace utils
