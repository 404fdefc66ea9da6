#include "ctl/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ctl {

void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as the lower ones are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// A refusal (an allocator without arenas) changes nothing that matters.
void share_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace ctl
