// Byte amounts as the report shows them.
#pragma once

#include <cstdint>
#include <string>

namespace ctl::report {

// "{bytes} ({MiB} MiB)" below 1 GiB, "{bytes} ({MiB} MiB, {GiB} GiB)" from
// 1 GiB on. MiB are truncated; GiB come from the truncated MiB count, with
// two decimals. Appended to out.
void append_size(std::string& out, std::uint64_t bytes);

}  // namespace ctl::report
