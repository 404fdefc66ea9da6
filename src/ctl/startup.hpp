// What the process needs in place before any of the tool's logic runs.
#pragma once

namespace ctl {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// nothing we open later lands on a standard stream. Aborts if it cannot.
void reopen_standard_descriptors();

// A write to a pipe without a reader must fail with EPIPE, not kill us.
void ignore_sigpipe();

}  // namespace ctl
