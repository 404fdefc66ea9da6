// The display text of a text property.
#pragma once

#include <string>
#include <string_view>

#include "dbus/value.hpp"

namespace ctl {

// value: what the dictionary entry's variant holds, or null when the key is
// missing (then fallback is the text). One variant level is looked through.
// Strings lose their control characters (Unicode category Cc) and the empty
// string reads "(none)"; UINT64 and DOUBLE are written as numbers; anything
// else gets a one-line rendering that names its D-Bus type.
std::string property_text(const dbus::Value* value, std::string_view fallback);

// Removes U+0000..U+001F and U+007F..U+009F from valid UTF-8 text.
std::string strip_control_characters(std::string_view text);

}  // namespace ctl
