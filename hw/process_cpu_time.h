// ProcessCpuTime: the processor time this process has used so far, all its
// threads together, user and kernel.
//
// The poller subtracts it from the machine's busy time to tell the load of
// other programs from our own. Thread-safe; allocation-free; never throws.
#ifndef IDLEWICK_HW_PROCESS_CPU_TIME_H_
#define IDLEWICK_HW_PROCESS_CPU_TIME_H_

#include <chrono>

namespace idlewick {

// Zero when the platform cannot tell.
std::chrono::nanoseconds ProcessCpuTime() noexcept;

}  // namespace idlewick

#endif  // IDLEWICK_HW_PROCESS_CPU_TIME_H_
