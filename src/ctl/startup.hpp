// What the process needs in place before any of the tool's logic runs.
#pragma once

namespace ctl {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// nothing we open later lands on a standard stream. Aborts if it cannot.
void reopen_standard_descriptors();

// A write to a pipe without a reader must fail with EPIPE, not kill us.
void ignore_sigpipe();

// Every thread allocates from the main heap. Our threads allocate a few
// small blocks each, never at the same moment for long; an arena per thread
// would cost each one a 64 MiB reservation, four system calls on the way to
// the bus and pages of its own. Called before any thread starts.
void share_one_heap();

}  // namespace ctl
