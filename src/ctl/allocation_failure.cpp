// Exhausted memory ends the run with one line saying how much was asked for,
// then abort. Replacing the global allocation functions gives us the size,
// which a new-handler would not.
#include <cstdlib>
#include <new>

#include "common/allocation.hpp"

namespace {

using ctl::common::allocation_failed;

void* allocate(std::size_t size) {
  // malloc may answer a request for zero bytes with null, which the check below would take for
  // exhausted memory.
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (p == nullptr) allocation_failed(size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  if (size == 0) size = 1;
  void* p = nullptr;
  // posix_memalign rejects alignments below the size of a pointer, so a smaller one is raised:
  // with 8-byte pointers, 4 becomes 8. It returns its error code, and p is used only after a zero.
  if (::posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size) != 0) {
    allocation_failed(size);
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms take the same path as the throwing ones, so exhaustion ends in
// allocation_failed here too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
// Blocks from malloc and from posix_memalign both go back through free, so the sized and aligned
// forms can ignore their extra arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
