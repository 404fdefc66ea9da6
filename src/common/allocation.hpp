// Exhausted memory ends the run: one line naming the size asked for, then
// abort. Everything that allocates goes through here or through operator new.
#pragma once

#include <cstddef>

namespace ctl::common {

[[noreturn]] void allocation_failed(std::size_t size);

// realloc that never returns null.
void* checked_realloc(void* block, std::size_t size);

}  // namespace ctl::common
