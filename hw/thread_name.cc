/*
 * Names the calling thread on Linux; elsewhere the name is ignored.
 */
#include "hw/thread_name.h"

#if defined(__linux__)
#include <pthread.h>

#include <cstring>
#endif

namespace idlewick {

void NameCurrentThread(const char* name) noexcept {
#if defined(__linux__)
  char truncated[16] = {};
  // The zeroed buffer keeps byte 15 as the terminator, so longer names are cut.
  std::strncpy(truncated, name, sizeof truncated - 1);
  pthread_setname_np(pthread_self(), truncated);
#else
  (void)name;
#endif
}

}  // namespace idlewick
