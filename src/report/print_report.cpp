#include "report/print_report.hpp"

#include <string_view>
#include <tuple>
#include <utility>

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

// Every label is fixed text, 18 characters wide.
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

// The report, line by line in order: each builder appends its line, line
// feed included. Lambdas in a tuple rather than an array of function
// pointers, which would cost a relocation each at every start.
constexpr std::tuple kLines{
    [](std::string& line, const query::StatusSnapshot&) {
      line += "=== Talvik Karsell Status ===\n";
    },
    [](std::string& line, const query::StatusSnapshot&) {
      text_line(line, "Daemon:           ", "running");
    },
    [](std::string& line, const query::StatusSnapshot& s) {
      text_line(line, "DRM key:          ", s.DrmKey);
    },
    [](std::string& line, const query::StatusSnapshot& s) {
      size_figure(line, "VRAM total:       ", s.VramTotal);
      line += '\n';
    },
    [](std::string& line, const query::StatusSnapshot& s) {
      line += "Boost ratio:      ";
      common::append_fixed(line, common::multiply(s.BoostRatio, 100.0), 0);
      line += "%\n";
    },
    [](std::string& line, const query::StatusSnapshot& s) {
      size_figure(line, "Boosted bytes:    ", s.BoostedBytes);
      line += " (";
      common::append_decimal(line, percent_of_total(s.BoostedBytes, s.VramTotal));
      line += "% of total)\n";
    },
    [](std::string& line, const query::StatusSnapshot& s) {
      constexpr std::string_view kLabel = "Session low:      ";
      if (s.SessionSliceLow == 0) return text_line(line, kLabel, "off");
      size_figure(line, kLabel, s.SessionSliceLow);
      line += '\n';
    },
    [](std::string& line, const query::StatusSnapshot& s) {
      constexpr std::string_view kLabel = "App ceiling:      ";
      if (s.AppSliceCeiling == 0) return text_line(line, kLabel, "off");
      size_figure(line, kLabel, s.AppSliceCeiling);
      line += " (";
      common::append_decimal(line, reserved_mib(s.VramTotal, s.AppSliceCeiling));
      line += " MiB reserved)\n";
    },
    [](std::string& line, const query::StatusSnapshot& s) {
      text_line(line, "Current unit:     ", s.CurrentUnit);
    },
    [](std::string& line, const query::StatusSnapshot& s) {
      text_line(line, "Boosted cgroup:   ", s.PrevCgroup);
    },
};

constexpr std::size_t kLineCount = std::tuple_size_v<decltype(kLines)>;

// Runs builder `index` of kLines.
template <std::size_t... I>
void build_line(std::string& line, const query::StatusSnapshot& s, int index,
                std::index_sequence<I...>) {
  (void)((index == static_cast<int>(I) ? (std::get<I>(kLines)(line, s), true) : false) || ...);
}

}  // namespace

const int kReportLines = static_cast<int>(kLineCount);

std::string report_line(const query::StatusSnapshot& s, int index) {
  // Built in one string: the longest figure line is under 128 bytes, so
  // only a long text value grows it.
  std::string line;
  if (index < 0 || index >= kReportLines) return line;
  line.reserve(128);
  build_line(line, s, index, std::make_index_sequence<kLineCount>{});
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
