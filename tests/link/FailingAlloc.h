// Allocation failures on demand for tests: the program's operator new throws
// std::bad_alloc for one chosen allocation, so a test sees what the code does when memory
// runs out at that point.
#pragma once

#include <cstddef>

namespace nurva::test {

// Makes the `nth` allocation (counted from 1, on any thread, from now on) of exactly
// `size` bytes fail; the ones after it succeed again. `nth` 0 disarms.
void FailAllocation(std::size_t size, int nth);
// Allocations failed since the last FailAllocation.
int AllocationsFailed();

}  // namespace nurva::test
