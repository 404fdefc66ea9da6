#include "report/size_text.hpp"

#include "common/number_text.hpp"

namespace ctl {

std::string size_text(std::uint64_t bytes) {
  const std::uint64_t mib = bytes >> 20;
  // Exact: mib is below 2^44.
  const double gib = static_cast<double>(mib) / 1024.0;
  std::string text = decimal_text(bytes);
  text += " (";
  text += decimal_text(mib);
  text += " MiB";
  if (gib >= 1.0) {
    text += ", ";
    text += fixed_text(gib, 2);
    text += " GiB";
  }
  text += ')';
  return text;
}

}  // namespace ctl
