// Writing whole lines to a standard stream, straight to its descriptor: no
// buffer can hold back a line or write half of one later.
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace ctl::common {

// Writes all of text with as few write calls as the descriptor allows.
// Fails with the system error number of the first failing write.
Result<Done, int> write_text(int fd, std::string_view text);

}  // namespace ctl::common
