// Why a message body (or a part of one) could not be decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace ctl {

// Where UTF-8 validation stopped. error_len is the length of the invalid
// sequence (1 to 3), or 0 when the input ended inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

namespace marshal {
struct NotNulTerminated {};
struct EmbeddedNul { std::size_t index = 0; };
struct InvalidBoolean { std::uint32_t value = 0; };
struct ArrayTooLong { std::uint32_t length = 0; };
struct InvalidUtf8 { Utf8Error error; };
struct NonZeroPadding { std::uint8_t byte = 0; };
struct MissingDescriptor {};
struct SignatureMismatch {
  std::string received;  // the raw signature received (one or several complete types)
  std::string expected;  // the one signature the decoder accepts, e.g. "a{sv}"
};
struct OutOfBounds {};
enum class DepthLimit { Structures, Arrays, Containers };
struct DepthExceeded { DepthLimit limit = DepthLimit::Containers; };
struct InvalidSignature {};
struct EmptyStructure {};
struct InvalidObjectPath {};
}  // namespace marshal

using MarshalError =
    std::variant<marshal::NotNulTerminated, marshal::EmbeddedNul, marshal::InvalidBoolean,
                 marshal::ArrayTooLong, marshal::InvalidUtf8, marshal::NonZeroPadding, marshal::MissingDescriptor,
                 marshal::SignatureMismatch, marshal::OutOfBounds, marshal::DepthExceeded,
                 marshal::InvalidSignature, marshal::EmptyStructure, marshal::InvalidObjectPath>;

}  // namespace ctl
