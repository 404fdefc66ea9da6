/*
 * Reports a failed allocation on standard error and aborts, without allocating again on the way.
 */
#include "common/allocation.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace ctl::common {

void allocation_failed(std::size_t size) {
  // No allocation here: build the line in place.
  char line[80] = "memory allocation of ";
  char* p = line + sizeof("memory allocation of ") - 1;
  p = std::to_chars(p, line + sizeof line, size).ptr;
  constexpr char kTail[] = " bytes failed\n";
  for (const char* t = kTail; *t; ++t) *p++ = *t;
  [[maybe_unused]] auto ignored = ::write(2, line, static_cast<std::size_t>(p - line));
  std::abort();
}

void* checked_realloc(void* block, std::size_t size) {
  // For size zero realloc may free the block and return null, which would look like exhausted
  // memory; one byte avoids that.
  if (size == 0) size = 1;
  void* p = std::realloc(block, size);
  if (p == nullptr) allocation_failed(size);
  return p;
}

}  // namespace ctl::common
