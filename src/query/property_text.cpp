/*
 * Turns a property's value into display text: one variant level is opened, then the content's type
 * selects the format, with value_text as the fallback.
 */
#include "query/property_text.hpp"

#include "common/number_text.hpp"
#include "query/control_characters.hpp"
#include "query/status_snapshot.hpp"
#include "query/value_text.hpp"

namespace ctl::query {

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const std::size_t length = control_character_length(text, i)) {
      // The loop's own ++i takes the last byte: for C2 85, i moves by 1 here and by 1 there.
      i += length - 1;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

const dbus::Value* look_through_variant(const dbus::Value* value) {
  // Null and an empty variant come back unchanged, so callers may pass a failed lookup.
  if (value && value->type == dbus::Type::Variant && !value->items.empty()) {
    return &value->items[0];
  }
  return value;
}

std::string property_text(const dbus::Value& value) {
  // Anything not looked through is shown as received, its variant included.
  const dbus::Value* content = look_through_variant(&value);
  switch (content->type) {
    case dbus::Type::String:
      // Tested before stripping: a string of control characters alone gives empty text, not
      // kNoneText.
      if (content->text.empty()) return std::string(kNoneText);
      return strip_control_characters(content->text);
    case dbus::Type::Uint64:
      return common::decimal_text(content->as_u64());
    case dbus::Type::Double:
      return common::fixed_text(content->as_double(), 2);
    default: return value_text(value);
  }
}

}  // namespace ctl::query
