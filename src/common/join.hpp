// Words joined into one text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ctl::common {

inline std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

}  // namespace ctl::common
