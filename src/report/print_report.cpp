#include "report/print_report.hpp"

#include <string_view>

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
  // Each line is built in one string: the longest figure line is under 128
  // bytes, so only a long text value grows it. Every label is fixed text,
  // 18 characters wide.
  std::string line;
  line.reserve(128);
  const auto text = [&line](std::string_view label, std::string_view value) {
    line += label;
    line += value;
    line += '\n';
  };
  const auto size = [&line](std::string_view label, std::uint64_t bytes) {
    line += label;
    append_size(line, bytes);
  };
  switch (index) {
    case 0:
      line += "=== Talvik Karsell Status ===\n";
      break;
    case 1:
      text("Daemon:           ", "running");
      break;
    case 2:
      text("DRM key:          ", s.DrmKey);
      break;
    case 3:
      size("VRAM total:       ", s.VramTotal);
      line += '\n';
      break;
    case 4:
      line += "Boost ratio:      ";
      append_fixed(line, multiply(s.BoostRatio, 100.0), 0);
      line += "%\n";
      break;
    case 5:
      size("Boosted bytes:    ", s.BoostedBytes);
      line += " (";
      append_decimal(line, percent_of_total(s.BoostedBytes, s.VramTotal));
      line += "% of total)\n";
      break;
    case 6:
      if (s.SessionSliceLow == 0) {
        text("Session low:      ", "off");
        break;
      }
      size("Session low:      ", s.SessionSliceLow);
      line += '\n';
      break;
    case 7:
      if (s.AppSliceCeiling == 0) {
        text("App ceiling:      ", "off");
        break;
      }
      size("App ceiling:      ", s.AppSliceCeiling);
      line += " (";
      append_decimal(line, reserved_mib(s.VramTotal, s.AppSliceCeiling));
      line += " MiB reserved)\n";
      break;
    case 8:
      text("Current unit:     ", s.CurrentUnit);
      break;
    case 9:
      text("Boosted cgroup:   ", s.PrevCgroup);
      break;
    default:
      break;
  }
  return line;
}

Result<Done, int> print_report(const StatusSnapshot& s, int fd) {
  for (int i = 0; i < kReportLines; ++i) {
    auto written = write_text(fd, report_line(s, i));
    if (!written) return written;
  }
  return Done{};
}

}  // namespace ctl
