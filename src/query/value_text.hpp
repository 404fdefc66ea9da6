// A one-line rendering of any D-Bus value that names its type, for
// properties whose type the report has no place for.
#pragma once

#include <string>

#include "dbus/value.hpp"

namespace ctl::query {

// Basic values as "UINT32 7", "BOOLEAN true", "STRING \"text\""; containers
// with their signature, e.g. ARRAY<as> ["a", "b"], STRUCT<(us)> (7, "x"),
// ARRAY<a{sv}> {"k": VARIANT<u> 7}, VARIANT<t> 8. Strings are quoted with
// control characters escaped, so the result never holds a line break.
std::string value_text(const dbus::Value& value);

}  // namespace ctl::query
