// For tests of what a backend does when memory runs out: while a
// FailLargeAllocations lives, every operator new of at least `bytes` bytes,
// on any thread, throws std::bad_alloc as it would on a machine short of
// memory. The test program's operator new and delete are replaced (in
// allocation_limit.cc) with malloc and free around that check.
#ifndef IDLEWICK_TESTS_BACKENDS_ALLOCATION_LIMIT_H_
#define IDLEWICK_TESTS_BACKENDS_ALLOCATION_LIMIT_H_

#include <cstddef>

namespace idlewick::backends::testing {

class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t bytes);
  ~FailLargeAllocations();

  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}  // namespace idlewick::backends::testing

#endif  // IDLEWICK_TESTS_BACKENDS_ALLOCATION_LIMIT_H_
