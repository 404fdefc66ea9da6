#include "report/print_report.hpp"

#include <iterator>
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

namespace {

// Each line builder appends its line, line feed included. Every label is
// fixed text, 18 characters wide.
using LineBuilder = void (*)(std::string& line, const StatusSnapshot& s);

void text_line(std::string& line, std::string_view label, std::string_view value) {
  line += label;
  line += value;
  line += '\n';
}

// The label and a size figure, without the line feed: some lines go on.
void size_figure(std::string& line, std::string_view label, std::uint64_t bytes) {
  line += label;
  append_size(line, bytes);
}

void title(std::string& line, const StatusSnapshot&) {
  line += "=== Talvik Karsell Status ===\n";
}

void daemon_state(std::string& line, const StatusSnapshot&) {
  text_line(line, "Daemon:           ", "running");
}

void drm_key(std::string& line, const StatusSnapshot& s) {
  text_line(line, "DRM key:          ", s.DrmKey);
}

void vram_total(std::string& line, const StatusSnapshot& s) {
  size_figure(line, "VRAM total:       ", s.VramTotal);
  line += '\n';
}

void boost_ratio(std::string& line, const StatusSnapshot& s) {
  line += "Boost ratio:      ";
  append_fixed(line, multiply(s.BoostRatio, 100.0), 0);
  line += "%\n";
}

void boosted_bytes(std::string& line, const StatusSnapshot& s) {
  size_figure(line, "Boosted bytes:    ", s.BoostedBytes);
  line += " (";
  append_decimal(line, percent_of_total(s.BoostedBytes, s.VramTotal));
  line += "% of total)\n";
}

void session_low(std::string& line, const StatusSnapshot& s) {
  constexpr std::string_view kLabel = "Session low:      ";
  if (s.SessionSliceLow == 0) return text_line(line, kLabel, "off");
  size_figure(line, kLabel, s.SessionSliceLow);
  line += '\n';
}

void app_ceiling(std::string& line, const StatusSnapshot& s) {
  constexpr std::string_view kLabel = "App ceiling:      ";
  if (s.AppSliceCeiling == 0) return text_line(line, kLabel, "off");
  size_figure(line, kLabel, s.AppSliceCeiling);
  line += " (";
  append_decimal(line, reserved_mib(s.VramTotal, s.AppSliceCeiling));
  line += " MiB reserved)\n";
}

void current_unit(std::string& line, const StatusSnapshot& s) {
  text_line(line, "Current unit:     ", s.CurrentUnit);
}

void boosted_cgroup(std::string& line, const StatusSnapshot& s) {
  text_line(line, "Boosted cgroup:   ", s.PrevCgroup);
}

// The report, line by line in order.
constexpr LineBuilder kLines[] = {
    title,         daemon_state, drm_key,     vram_total,   boost_ratio,
    boosted_bytes, session_low, app_ceiling, current_unit, boosted_cgroup,
};

}  // namespace

const int kReportLines = static_cast<int>(std::size(kLines));

std::string report_line(const StatusSnapshot& s, int index) {
  // Built in one string: the longest figure line is under 128 bytes, so
  // only a long text value grows it.
  std::string line;
  if (index < 0 || index >= kReportLines) return line;
  line.reserve(128);
  kLines[index](line, s);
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
