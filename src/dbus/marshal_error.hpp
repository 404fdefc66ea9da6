// Why a message body (or a part of one) could not be decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace ctl::dbus {

// Where UTF-8 validation stopped. error_len is the length of the invalid
// sequence (1 to 3), or 0 when the input ended inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
  bool operator==(const Utf8Error&) const = default;
};

namespace marshal {
struct NotNulTerminated { bool operator==(const NotNulTerminated&) const = default; };
struct EmbeddedNul {
  std::size_t index = 0;
  bool operator==(const EmbeddedNul&) const = default;
};
struct InvalidBoolean {
  std::uint32_t value = 0;
  bool operator==(const InvalidBoolean&) const = default;
};
struct ArrayTooLong {
  std::uint32_t length = 0;
  bool operator==(const ArrayTooLong&) const = default;
};
struct InvalidUtf8 {
  Utf8Error error;
  bool operator==(const InvalidUtf8&) const = default;
};
struct NonZeroPadding {
  std::uint8_t byte = 0;
  bool operator==(const NonZeroPadding&) const = default;
};
struct MissingDescriptor { bool operator==(const MissingDescriptor&) const = default; };
struct SignatureMismatch {
  std::string received;  // the raw signature received (one or several complete types)
  std::string expected;  // the one signature the decoder accepts, e.g. "a{sv}"
  bool operator==(const SignatureMismatch&) const = default;
};
struct OutOfBounds { bool operator==(const OutOfBounds&) const = default; };
enum class DepthLimit { Structures, Arrays, Containers };
struct DepthExceeded {
  DepthLimit limit = DepthLimit::Containers;
  bool operator==(const DepthExceeded&) const = default;
};
struct InvalidSignature { bool operator==(const InvalidSignature&) const = default; };
struct EmptyStructure { bool operator==(const EmptyStructure&) const = default; };
struct InvalidObjectPath { bool operator==(const InvalidObjectPath&) const = default; };
}  // namespace marshal

using MarshalError =
    std::variant<marshal::NotNulTerminated, marshal::EmbeddedNul, marshal::InvalidBoolean,
                 marshal::ArrayTooLong, marshal::InvalidUtf8, marshal::NonZeroPadding, marshal::MissingDescriptor,
                 marshal::SignatureMismatch, marshal::OutOfBounds, marshal::DepthExceeded,
                 marshal::InvalidSignature, marshal::EmptyStructure, marshal::InvalidObjectPath>;

}  // namespace ctl::dbus
