// The status report: the title, then one line per row of print_report.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "query/status_snapshot.hpp"

namespace ctl::report {

// The number of lines of the report.
extern const int kReportLines;

// Line `index` (from 0, below kReportLines) of the report, its line feed
// included; empty for any other index.
std::string report_line(const query::StatusSnapshot& s, int index);

// Boosted bytes as a whole percentage of the total: one division, one
// multiplication by 100, truncated; 0 when the total is 0.
std::uint64_t percent_of_total(std::uint64_t boosted, std::uint64_t total);

// Whole MiB between the total and the ceiling, 0 when the ceiling is above.
std::uint64_t reserved_mib(std::uint64_t total, std::uint64_t ceiling);

// Writes the report to fd one whole line at a time, each as soon as it is
// made. Stops at the first failing write, with its system error number.
common::Result<common::Done, int> print_report(const query::StatusSnapshot& s, int fd);

}  // namespace ctl::report
