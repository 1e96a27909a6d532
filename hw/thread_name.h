// Names the calling thread, so that `top -H`, debuggers and the benchmarks
// can tell the scheduler's threads apart. Best effort: a platform that cannot
// name threads, or a name it rejects, changes nothing. Names longer than 15
// characters are cut there, as Linux would refuse them.
#ifndef IDLEWICK_HW_THREAD_NAME_H_
#define IDLEWICK_HW_THREAD_NAME_H_

namespace idlewick {

void NameCurrentThread(const char* name) noexcept;

}  // namespace idlewick

#endif  // IDLEWICK_HW_THREAD_NAME_H_
