// How many processors this process may really use.
#pragma once

#include <cstddef>

namespace ctl {

// The processors in the affinity mask, lowered to any control-group CPU
// quota (rounded up), and never below one.
std::size_t available_parallelism();

}  // namespace ctl
