/*
 * Returns the processor time this process has used, all threads, user plus kernel, from the
 * platform's process-time call; when that call fails it answers zero.
 */
#include "hw/process_cpu_time.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace idlewick {

std::chrono::nanoseconds ProcessCpuTime() noexcept {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return std::chrono::nanoseconds::zero();
  }
  // A FILETIME splits one count of 100-nanosecond ticks into two 32-bit halves; joined and
  // multiplied by 100, 3 kernel and 2 user ticks give 500 ns.
  const auto ticks = [](const FILETIME& t) {  // 100 ns each
    return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
#else
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
#endif
}

}  // namespace idlewick
