#include "hw/user_input.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace idlewick {

std::optional<double> SecondsSinceUserInput() noexcept {
#if defined(_WIN32)
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!GetLastInputInfo(&info)) return std::nullopt;
  // Both are milliseconds since boot in 32 bits; the unsigned difference
  // stays right across the wrap every 49.7 days.
  const DWORD elapsed_ms = GetTickCount() - info.dwTime;
  return elapsed_ms / 1000.0;
#else
  return std::nullopt;
#endif
}

}  // namespace idlewick
