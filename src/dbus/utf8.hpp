// Strict UTF-8 validation, reporting where and how a sequence breaks.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "dbus/marshal_error.hpp"

namespace ctl::dbus {

// Done when all of text is valid UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF). Otherwise the first break: error_len is the length
// of the maximal invalid prefix (1 to 3), or 0 when the text ends inside a
// sequence that could still have been valid.
common::Result<common::Done, Utf8Error> check_utf8(std::string_view text);

// The length of the sequence a lead byte starts (1 to 4), or 0 for a byte no
// valid sequence starts with.
int utf8_sequence_width(std::uint8_t lead);

}  // namespace ctl::dbus
