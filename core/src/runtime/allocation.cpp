// allocation.cpp: memory exhaustion ends the process with a one-line message.
//
// These replace the throwing global allocation functions for this shared library only: the
// linker's version script exports nothing but the module's init function, so the definitions bind
// inside the library and leave the interpreter and every other library alone. A failed allocation
// is never turned into an exception that could surface as a Python error.
//
// Memory crosses the library's edge both ways: libstdc++'s compiled string members allocate with
// the process's operator new and the module's inlined destructors release those blocks, and the
// reverse. So the module replaces no release function, and its throwing forms take their memory
// from the process's own non-throwing forms: every block, whoever allocated it, is released by the
// operator delete that belongs to its allocator (which is what a sanitizer checks, and what an
// allocator that replaces operator new for the whole process needs). The non-throwing forms are
// not replaced either: they report exhaustion with a null pointer, which their callers check.
// (Instantiating libstdc++'s string templates in the module instead would still leave its other
// compiled members, such as those of std::filesystem::path, allocating and freeing on their side.)
#include <new>

#include "runtime/internal_failure.hpp"

namespace {

// `::operator new(bytes, std::nothrow)` is not defined in this library, so the calls below reach
// the process's definition (libstdc++'s, or one that a preloaded library puts in its place).
void* allocate(std::size_t bytes) {
  if (void* p = ::operator new(bytes, std::nothrow)) return p;
  runtime::abort_on_allocation_failure(bytes);
}

void* allocate_array(std::size_t bytes) {
  if (void* p = ::operator new[](bytes, std::nothrow)) return p;
  runtime::abort_on_allocation_failure(bytes);
}

void* allocate(std::size_t bytes, std::align_val_t alignment) {
  if (void* p = ::operator new(bytes, alignment, std::nothrow)) return p;
  runtime::abort_on_allocation_failure(bytes);
}

void* allocate_array(std::size_t bytes, std::align_val_t alignment) {
  if (void* p = ::operator new[](bytes, alignment, std::nothrow)) return p;
  runtime::abort_on_allocation_failure(bytes);
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate_array(bytes); }
void* operator new(std::size_t bytes, std::align_val_t a) { return allocate(bytes, a); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return allocate_array(bytes, a); }
