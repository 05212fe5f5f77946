// refusing_allocation.cpp: memory exhaustion in the frame companion's module is an exception.
//
// The companion's counterpart of allocation.cpp: the same four throwing allocation functions,
// bound inside its module by the version script in the same way and taking their memory from the
// process's non-throwing forms, but where memory cannot be had they throw
// runtime::AllocationRefused, which the module's boundary raises as MemoryError. The core's
// library keeps its own functions (which end the process); the companion's buffers there take
// their memory through runtime/fallible_allocation.hpp instead.
#include <new>

#include "runtime/fallible_allocation.hpp"

void* operator new(std::size_t bytes) { return runtime::allocate_or_refuse(bytes); }

void* operator new[](std::size_t bytes) { return runtime::allocate_or_refuse(bytes); }

void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return runtime::allocate_or_refuse(bytes, alignment);
}

void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return runtime::allocate_or_refuse(bytes, alignment);
}
