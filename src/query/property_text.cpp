#include "query/property_text.hpp"

#include "common/number_text.hpp"
#include "query/value_text.hpp"

namespace ctl {

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) continue;  // C0 controls and DEL
    // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string property_text(const dbus::Value* value, std::string_view fallback) {
  if (!value) return std::string(fallback);
  // One variant level is looked through; anything else is shown as received,
  // its variant wrapping included.
  const dbus::Value* content = value;
  if (value->type == dbus::Type::Variant && !value->items.empty()) content = &value->items[0];
  switch (content->type) {
    case dbus::Type::String:
      if (content->text.empty()) return "(none)";
      return strip_control_characters(content->text);
    case dbus::Type::Uint64: return decimal_text(content->as_u64());
    case dbus::Type::Double: return fixed_text(content->as_double(), 2);
    default: return value_text(*value);
  }
}

}  // namespace ctl
