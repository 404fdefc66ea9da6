// Reads marshalled D-Bus data out of a received message's bytes.
//
// The reader keeps the first breach of the marshalling rules it meets; every
// later read is a no-op that yields zero or an empty view, so decoding reads
// as straight-line code and the caller checks ok() once at the end. Reads
// never pass the current end, and nothing is allocated for a size the data
// merely declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "dbus/marshal_error.hpp"
#include "dbus/protocol.hpp"
#include "dbus/value.hpp"

namespace ctl::dbus {

// A value in the variant of an array's structure or dict entry, as a header
// field's or an a{sv} property's: three containers around it.
inline constexpr int kDepthInEntryVariant = 3;

// As a Reader's count of descriptors: every UNIX_FD index is taken.
inline constexpr std::uint64_t kAnyDescriptorIndex = std::uint64_t{1} << 32;

class Reader {
 public:
  // Reads message[begin, end). Alignment is counted from the message's first
  // byte. unix_fds is the number of descriptors the message carries.
  Reader(std::span<const std::uint8_t> message, bool big_endian, std::size_t begin, std::size_t end,
         std::uint64_t unix_fds = 0);

  bool ok() const { return !error_; }
  const std::optional<MarshalError>& error() const { return error_; }
  // Records a breach unless an earlier one is already kept.
  void fail(MarshalError error);

  bool at_end() const { return pos_ == end_; }

  // Skips the zero padding up to a multiple of n (a power of two).
  void align(std::size_t n) {
    if ((pos_ & (n - 1)) != 0) align_slow(n);
  }

  std::uint8_t byte();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  std::uint32_t unix_fd();
  std::string_view string();
  std::string_view object_path();
  std::string_view signature();
  // A SIGNATURE that must be exactly one complete type, as a variant's is.
  std::string_view variant_signature();

  // Arrays: begin_array reads the length and the padding before the first
  // element and confines reads to the elements until end_array; elements
  // must end exactly at the declared length.
  struct Array {
    std::size_t outer_end;
    std::size_t length;  // the bytes of the elements, checked to be there
  };
  Array begin_array(std::size_t element_alignment);
  bool next_element() const { return ok() && pos_ < end_; }
  void end_array(Array array);

  // Reads one value of the complete type `type`, which must be part of a
  // valid signature, into out; with out null the value is only checked.
  // depth is the number of containers around the value.
  void value(std::string_view type, int depth, Value* out);

  // At most n more Values are built by value(); once they are spent, array
  // elements are still checked but only counted in Value::omitted. Each Value
  // costs far more memory than its bytes on the wire, so this keeps a huge
  // array from multiplying in memory.
  void set_value_budget(std::size_t n) { budget_ = n; }

 private:
  void align_slow(std::size_t n);
  // The failure paths, out of line: a hot read builds no MarshalError in its
  // own frame, so it needs no stack guard and stays a few instructions long.
  template <class Breach>
  [[gnu::cold, gnu::noinline]] void fail_with(Breach breach);
  [[gnu::noinline]] std::string_view string_rest(std::string_view s, std::size_t checked);
  [[gnu::noinline]] std::string_view full_signature(std::string_view s);
  const std::uint8_t* take(std::size_t n);
  std::uint64_t fixed(std::size_t size);
  std::string_view text(std::size_t length);
  bool enter(int depth);
  void array(std::string_view type, int depth, Value* out);
  void structure(std::string_view type, int depth, Value* out);
  void variant(int depth, Value* out);

  const std::uint8_t* data_;
  bool swap_;  // the message's byte order is not the host's
  std::size_t pos_;
  std::size_t end_;
  std::uint64_t unix_fds_;
  std::optional<MarshalError> error_;
  std::size_t budget_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace ctl::dbus
