/*
 * Loops over write until the text is out, retrying when a signal interrupts and turning a
 * zero-byte write into EIO instead of spinning.
 */
#include "common/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace ctl::common {

Result<Done, int> write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Done{};
}

}  // namespace ctl::common
