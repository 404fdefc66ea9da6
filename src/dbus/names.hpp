// Validity of the names and paths carried in D-Bus messages.
#pragma once

#include <string_view>

namespace ctl::dbus {

// "/" or "/" followed by non-empty elements of [A-Za-z0-9_] joined by "/".
bool is_valid_object_path(std::string_view path);
// Two or more non-empty elements of [A-Za-z0-9_] joined by ".", none starting
// with a digit; at most 255 bytes. Error names follow the same rules.
bool is_valid_interface_name(std::string_view name);
bool is_valid_error_name(std::string_view name);
// One element of [A-Za-z0-9_], not starting with a digit; 1 to 255 bytes.
bool is_valid_member_name(std::string_view name);
// ":" then two or more non-empty elements of [A-Za-z0-9_-] joined by ".";
// at most 255 bytes. What Hello must return.
bool is_valid_unique_name(std::string_view name);
// A unique name, or a well-known name: two or more non-empty elements of
// [A-Za-z0-9_-] joined by ".", none starting with a digit; at most 255 bytes.
bool is_valid_bus_name(std::string_view name);

}  // namespace ctl::dbus
