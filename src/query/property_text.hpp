// The display text of a text property.
#pragma once

#include <string>
#include <string_view>

#include "dbus/value.hpp"

namespace ctl::query {

// value: what the dictionary entry's variant holds; one variant level is
// looked through.
// Strings lose their control characters (Unicode category Cc) and the empty
// string reads kNoneText; UINT64 and DOUBLE are written as numbers; anything
// else gets a one-line rendering that names its D-Bus type.
std::string property_text(const dbus::Value& value);

// The value itself, or what a variant around it holds: one level only, as
// both the numbers and the texts of the snapshot read a property.
const dbus::Value* look_through_variant(const dbus::Value* value);

// Removes U+0000..U+001F and U+007F..U+009F from valid UTF-8 text.
std::string strip_control_characters(std::string_view text);

}  // namespace ctl::query
