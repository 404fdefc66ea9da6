#include "report/print_report.hpp"

#include "common/double_arithmetic.hpp"
#include "common/number_text.hpp"
#include "common/output.hpp"
#include "report/size_text.hpp"

namespace ctl {

std::uint64_t percent_of_total(std::uint64_t boosted, std::uint64_t total) {
  if (total == 0) return 0;
  const double percent = multiply(divide(to_double(boosted), to_double(total)), 100.0);
  // Never negative nor NaN here; saturate what does not fit.
  if (percent >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(percent);
}

std::uint64_t reserved_mib(std::uint64_t total, std::uint64_t ceiling) {
  return total >= ceiling ? (total - ceiling) >> 20 : 0;
}

std::string report_line(const StatusSnapshot& s, int index) {
  // The label column is fixed text, 18 characters wide.
  switch (index) {
    case 0: return "=== Talvik Karsell Status ===\n";
    case 1: return "Daemon:           running\n";
    case 2: return "DRM key:          " + s.DrmKey + "\n";
    case 3: return "VRAM total:       " + size_text(s.VramTotal) + "\n";
    case 4: return "Boost ratio:      " + fixed_text(multiply(s.BoostRatio, 100.0), 0) + "%\n";
    case 5:
      return "Boosted bytes:    " + size_text(s.BoostedBytes) + " (" +
             decimal_text(percent_of_total(s.BoostedBytes, s.VramTotal)) + "% of total)\n";
    case 6:
      if (s.SessionSliceLow == 0) return "Session low:      off\n";
      return "Session low:      " + size_text(s.SessionSliceLow) + "\n";
    case 7:
      if (s.AppSliceCeiling == 0) return "App ceiling:      off\n";
      return "App ceiling:      " + size_text(s.AppSliceCeiling) + " (" +
             decimal_text(reserved_mib(s.VramTotal, s.AppSliceCeiling)) + " MiB reserved)\n";
    case 8: return "Current unit:     " + s.CurrentUnit + "\n";
    case 9: return "Boosted cgroup:   " + s.PrevCgroup + "\n";
    default: return {};
  }
}

Result<Done, int> print_report(const StatusSnapshot& s, int fd) {
  for (int i = 0; i < kReportLines; ++i) {
    auto written = write_text(fd, report_line(s, i));
    if (!written) return written;
  }
  return Done{};
}

}  // namespace ctl
