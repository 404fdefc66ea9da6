#include "report/print_report.hpp"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "common/double_arithmetic.hpp"
#include "common/number_text.hpp"
#include "common/output.hpp"
#include "report/size_text.hpp"

namespace ctl::report {

std::uint64_t percent_of_total(std::uint64_t boosted, std::uint64_t total) {
  if (total == 0) return 0;
  const double percent =
      common::multiply(common::divide(common::to_double(boosted), common::to_double(total)), 100.0);
  // Never negative nor NaN here; saturate what does not fit.
  if (percent >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(percent);
}

std::uint64_t reserved_mib(std::uint64_t total, std::uint64_t ceiling) {
  return total >= ceiling ? (total - ceiling) >> 20 : 0;
}

namespace {

// The first line, alone on it.
constexpr std::string_view kTitle = "=== Talvik Karsell Status ===";

// Each label is padded with spaces up to this column, where its value starts.
constexpr std::size_t kValueColumn = 18;

// A label and the spaces after it: fixed text, made when ctl is compiled, so
// that a long value never moves a label. A label that leaves no space before
// the value column does not compile.
struct Label {
  template <std::size_t N>
  consteval Label(const char (&label)[N]) : text{} {
    static_assert(N - 1 < kValueColumn, "a label leaves no space before its value");
    for (std::size_t i = 0; i < kValueColumn; ++i) text[i] = i < N - 1 ? label[i] : ' ';
  }
  std::string_view padded() const { return {text, kValueColumn}; }

  char text[kValueColumn];
};

// A line after the title: its label, and how to write its value.
struct Row {
  Label label;
  void (*write_value)(std::string& line, const query::StatusSnapshot& s);
};

// A size figure, or "off" for 0, which turns the setting off.
bool size_or_off(std::string& line, std::uint64_t bytes) {
  if (bytes == 0) {
    line += "off";
    return false;
  }
  append_size(line, bytes);
  return true;
}

// The lines after the title, in order.
constexpr Row kRows[] = {
    {"Daemon:", [](std::string& line, const query::StatusSnapshot&) { line += "running"; }},
    {"DRM key:", [](std::string& line, const query::StatusSnapshot& s) { line += s.DrmKey; }},
    {"VRAM total:",
     [](std::string& line, const query::StatusSnapshot& s) { append_size(line, s.VramTotal); }},
    {"Boost ratio:",
     [](std::string& line, const query::StatusSnapshot& s) {
       common::append_fixed(line, common::multiply(s.BoostRatio, 100.0), 0);
       line += '%';
     }},
    {"Boosted bytes:",
     [](std::string& line, const query::StatusSnapshot& s) {
       append_size(line, s.BoostedBytes);
       line += " (";
       common::append_decimal(line, percent_of_total(s.BoostedBytes, s.VramTotal));
       line += "% of total)";
     }},
    {"Session low:", [](std::string& line,
                        const query::StatusSnapshot& s) { size_or_off(line, s.SessionSliceLow); }},
    {"App ceiling:",
     [](std::string& line, const query::StatusSnapshot& s) {
       if (!size_or_off(line, s.AppSliceCeiling)) return;
       line += " (";
       common::append_decimal(line, reserved_mib(s.VramTotal, s.AppSliceCeiling));
       line += " MiB reserved)";
     }},
    {"Current unit:",
     [](std::string& line, const query::StatusSnapshot& s) { line += s.CurrentUnit; }},
    {"Boosted cgroup:",
     [](std::string& line, const query::StatusSnapshot& s) { line += s.PrevCgroup; }},
};

}  // namespace

const int kReportLines = 1 + static_cast<int>(std::size(kRows));

std::string report_line(const query::StatusSnapshot& s, int index) {
  // Built in one string: the longest figure line is under 128 bytes, so
  // only a long text value grows it.
  std::string line;
  if (index < 0 || index >= kReportLines) return line;
  line.reserve(128);
  if (index == 0) {
    line += kTitle;
  } else {
    const Row& row = kRows[index - 1];
    line += row.label.padded();
    row.write_value(line, s);
  }
  line += '\n';
  return line;
}

common::Result<common::Done, int> print_report(const query::StatusSnapshot& s, int fd) {
  for (int i = 0; i < kReportLines; ++i) {
    auto written = common::write_text(fd, report_line(s, i));
    if (!written) return written;
  }
  return common::Done{};
}

}  // namespace ctl::report
