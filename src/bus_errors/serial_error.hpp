// Why a message body (or a part of one) could not be decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "bus_errors/io_failure.hpp"

namespace ctl {

// Where UTF-8 validation stopped. error_len is the length of the invalid
// sequence (1 to 3), or 0 when the input ended inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

namespace serial {
struct DecoderMessage { std::string text; };
struct InputOutput { IoFailure failure; };
struct IncorrectType {};
struct InvalidUtf8 { Utf8Error error; };
struct NonZeroPadding { std::uint8_t byte = 0; };
struct MissingDescriptor {};
struct SignatureMismatch {
  std::string received;  // the raw signature received (one or several complete types)
  std::string expected;  // shown as given, e.g. "`a{sv}`"
};
struct OutOfBounds {};
enum class DepthLimit { Structures, Arrays, Containers };
struct DepthExceeded { DepthLimit limit = DepthLimit::Containers; };
struct InvalidSignature {};
struct EmptyStructure {};
struct InvalidObjectPath {};
}  // namespace serial

using SerialError =
    std::variant<serial::DecoderMessage, serial::InputOutput, serial::IncorrectType,
                 serial::InvalidUtf8, serial::NonZeroPadding, serial::MissingDescriptor,
                 serial::SignatureMismatch, serial::OutOfBounds, serial::DepthExceeded,
                 serial::InvalidSignature, serial::EmptyStructure, serial::InvalidObjectPath>;

}  // namespace ctl
