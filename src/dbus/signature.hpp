// D-Bus type signatures: validation and walking complete types.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.hpp"
#include "dbus/marshal_error.hpp"

namespace ctl::dbus {

// Done when sig is a valid signature of zero or more complete types:
// at most 255 bytes, known type codes only, dict entries only as array
// elements with a basic key, no empty structure, at most 32 nested arrays
// and 32 nested structures. Otherwise the breach.
common::Result<common::Done, MarshalError> check_signature(std::string_view sig);

// The length of the first complete type in sig, which must be valid; 0 when
// sig is empty.
std::size_t complete_type_length(std::string_view sig);

// True when the valid signature sig is exactly one complete type, as a
// variant's signature must be.
bool is_single_complete_type(std::string_view sig);

}  // namespace ctl::dbus
