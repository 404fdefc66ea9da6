/*
 * Appends a byte count with its size in larger units: 1610612736 becomes "1610612736 (1536 MiB,
 * 1.50 GiB)".
 */
#include "report/size_text.hpp"

#include "common/number_text.hpp"

namespace ctl::report {

void append_size(std::string& out, std::uint64_t bytes) {
  const std::uint64_t mib = bytes >> 20;
  // Exact: mib is below 2^44.
  const double gib = static_cast<double>(mib) / 1024.0;
  common::append_decimal(out, bytes);
  out += " (";
  common::append_decimal(out, mib);
  out += " MiB";
  // Holds from 1024 MiB; 1023 MiB shows no GiB.
  if (gib >= 1.0) {
    out += ", ";
    common::append_fixed(out, gib, 2);
    out += " GiB";
  }
  out += ')';
}

}  // namespace ctl::report
