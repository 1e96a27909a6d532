#include "hw/thread_priority.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace idlewick {

#if defined(_WIN32)
namespace {

// SetThreadInformation's ThreadPowerThrottling class and its argument, as the
// system defines them; looked up at run time, since systems before Windows 8
// lack the function and ones before Windows 11 refuse the class.
constexpr int kThreadPowerThrottling = 3;
struct PowerThrottlingState {
  ULONG version;
  ULONG control_mask;
  ULONG state_mask;
};
constexpr ULONG kPowerThrottlingVersion = 1;
constexpr ULONG kThrottleExecutionSpeed = 0x1;
using SetThreadInformationFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);

void RequestEcoQos() noexcept {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetThreadInformationFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadInformation")));
  if (set == nullptr) return;
  PowerThrottlingState state{kPowerThrottlingVersion, kThrottleExecutionSpeed,
                             kThrottleExecutionSpeed};
  set(GetCurrentThread(), kThreadPowerThrottling, &state, sizeof state);
}

}  // namespace

bool LowerCurrentThreadToIdle() noexcept {
  // EcoQoS is a hint on top; the priority is what keeps the thread out of
  // the owner's way.
  RequestEcoQos();
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE) != 0;
}

bool CurrentThreadIsIdlePriority() noexcept {
  return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE;
}

#else

bool LowerCurrentThreadToIdle() noexcept {
  const sched_param param{};  // SCHED_IDLE takes priority 0
  return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
}

bool CurrentThreadIsIdlePriority() noexcept { return sched_getscheduler(0) == SCHED_IDLE; }

#endif

}  // namespace idlewick
