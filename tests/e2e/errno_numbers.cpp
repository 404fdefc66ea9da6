// Prints the error numbers of the machine it is built for, one "NAME NUMBER"
// a line, so that the end-to-end suites, which run on the host, know the
// numbers that a cross-built ctl writes (mips numbers ECONNREFUSED 146). The
// fault sweep's named faults need theirs too where its tcp ways run beside
// the end-to-end cases (e2e.loopback_only).
#include <cerrno>
#include <cstdio>

int main() {
#define CTL_ERRNO(name) std::printf("%s %d\n", #name, name);
  CTL_ERRNO(ENOENT)
  CTL_ERRNO(EIO)
  CTL_ERRNO(ECHILD)
  CTL_ERRNO(EACCES)
  CTL_ERRNO(EPIPE)
  CTL_ERRNO(EMFILE)
  CTL_ERRNO(ENOMEM)
  CTL_ERRNO(ENOSPC)
  CTL_ERRNO(ENAMETOOLONG)
  CTL_ERRNO(ECONNREFUSED)
  CTL_ERRNO(ECONNRESET)
#undef CTL_ERRNO
  return 0;
}
