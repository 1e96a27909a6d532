#include "tests/backends/allocation_limit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The smallest allocation that fails; 0: none. Set by the test's thread,
// read by every allocating thread; a limit with nothing published through
// it, so relaxed order is enough.
std::atomic<std::size_t> fail_from{0};

}  // namespace

namespace idlewick::backends::testing {

FailLargeAllocations::FailLargeAllocations(std::size_t bytes) {
  fail_from.store(bytes, std::memory_order_relaxed);
}

FailLargeAllocations::~FailLargeAllocations() { fail_from.store(0, std::memory_order_relaxed); }

}  // namespace idlewick::backends::testing

void* operator new(std::size_t size) {
  const std::size_t limit = fail_from.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
