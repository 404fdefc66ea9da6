// Builds D-Bus messages byte by byte, in either byte order, for tests and
// fuzz seeds. Nothing is checked: the builder writes whatever it is told, so
// malformed messages are as easy to make as well-formed ones.
//
//   auto bytes = test::Message{.big_endian = true,
//                              .fields = {test::field::reply_serial(1)},
//                              .signature = "as",
//                              .body = [](test::Wire& w) {
//                                w.array(4, [](test::Wire& a) { a.s("x").s("y"); });
//                              }}.build();
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/marshal_error.hpp"
#include "dbus/wire_error.hpp"

namespace ctl::test {

class Wire;
using Fill = std::function<void(Wire&)>;

// Marshals values; alignment counts from the first byte written, so a Wire
// must start at an offset of the message that is a multiple of 8 (the header
// fields and the body both do).
class Wire {
 public:
  explicit Wire(bool big_endian = false) : big_endian_(big_endian) {}

  std::vector<std::uint8_t> bytes;

  bool big_endian() const { return big_endian_; }

  // Padding up to a multiple of n, made of `fill` bytes.
  Wire& pad(std::size_t n, std::uint8_t fill = 0) {
    while (bytes.size() % n != 0) bytes.push_back(fill);
    return *this;
  }
  Wire& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Wire& raw(std::string_view b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }

  Wire& y(std::uint8_t v) { return raw({v}); }
  Wire& b(std::uint32_t raw_value) { return put(raw_value, 4); }
  Wire& n(std::int16_t v) { return put(static_cast<std::uint16_t>(v), 2); }
  Wire& q(std::uint16_t v) { return put(v, 2); }
  Wire& i(std::int32_t v) { return put(static_cast<std::uint32_t>(v), 4); }
  Wire& u(std::uint32_t v) { return put(v, 4); }
  Wire& x(std::int64_t v) { return put(static_cast<std::uint64_t>(v), 8); }
  Wire& t(std::uint64_t v) { return put(v, 8); }
  Wire& h(std::uint32_t v) { return put(v, 4); }
  Wire& d(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return put(bits, 8);
  }
  // STRING and OBJECT_PATH: the length, the text and a NUL.
  Wire& s(std::string_view v) { return u(static_cast<std::uint32_t>(v.size())).raw(v).y(0); }
  Wire& o(std::string_view v) { return s(v); }
  Wire& g(std::string_view v) { return y(static_cast<std::uint8_t>(v.size())).raw(v).y(0); }

  // An array: its length (the bytes `fill` writes, unless `declared` says
  // otherwise), the padding to the element alignment, then the elements.
  Wire& array(std::size_t element_alignment, const Fill& fill,
              std::optional<std::uint32_t> declared = std::nullopt) {
    u(0);
    const std::size_t length_at = bytes.size() - 4;
    pad(element_alignment);
    const std::size_t start = bytes.size();
    fill(*this);
    patch(length_at, declared.value_or(static_cast<std::uint32_t>(bytes.size() - start)));
    return *this;
  }
  // A structure or dict entry.
  Wire& st(const Fill& fill) {
    pad(8);
    fill(*this);
    return *this;
  }
  Wire& v(std::string_view signature, const Fill& fill) {
    g(signature);
    fill(*this);
    return *this;
  }

 private:
  Wire& put(std::uint64_t v, std::size_t size) {
    pad(size);
    bytes.resize(bytes.size() + size);
    write(bytes.size() - size, v, size);
    return *this;
  }
  void patch(std::size_t at, std::uint32_t v) { write(at, v, 4); }
  void write(std::size_t at, std::uint64_t v, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) {
      const std::size_t shift = 8 * (big_endian_ ? size - 1 - k : k);
      bytes[at + k] = static_cast<std::uint8_t>(v >> shift);
    }
  }

  bool big_endian_;
};

// One header field: its code, the type its variant declares, its value.
struct Field {
  std::uint8_t code;
  std::string type;
  Fill value;
};

namespace field {
inline Field path(std::string v) {
  return {1, "o", [v](Wire& w) { w.o(v); }};
}
inline Field interface(std::string v) {
  return {2, "s", [v](Wire& w) { w.s(v); }};
}
inline Field member(std::string v) {
  return {3, "s", [v](Wire& w) { w.s(v); }};
}
inline Field error_name(std::string v) {
  return {4, "s", [v](Wire& w) { w.s(v); }};
}
inline Field reply_serial(std::uint32_t v) {
  return {5, "u", [v](Wire& w) { w.u(v); }};
}
inline Field destination(std::string v) {
  return {6, "s", [v](Wire& w) { w.s(v); }};
}
inline Field sender(std::string v) {
  return {7, "s", [v](Wire& w) { w.s(v); }};
}
inline Field signature(std::string v) {
  return {8, "g", [v](Wire& w) { w.g(v); }};
}
inline Field unix_fds(std::uint32_t v) {
  return {9, "u", [v](Wire& w) { w.u(v); }};
}
}  // namespace field

// A whole message. By default a method return (answering serial 1) with no
// body; `signature`, when not empty, is written as a SIGNATURE field after
// `fields`. The optional members override what the builder would write.
struct Message {
  bool big_endian = false;
  std::uint8_t type = 2;
  std::uint8_t flags = 0;
  std::uint8_t version = 1;
  std::uint32_t serial = 7;
  std::vector<Field> fields = {field::reply_serial(1)};
  std::string signature = {};
  Fill body = {};

  std::optional<std::uint8_t> endian_byte = {};
  std::optional<std::uint32_t> body_length = {};
  std::optional<std::uint32_t> fields_length = {};
  std::uint8_t header_padding = 0;         // the fill of the padding before the body
  std::vector<std::uint8_t> trailer = {};  // bytes after the body, not counted in its length

  std::vector<std::uint8_t> build() const {
    Wire fields_wire(big_endian);
    std::vector<Field> all = fields;
    if (!signature.empty()) all.push_back(field::signature(signature));
    for (const Field& f : all) {
      fields_wire.st([&f](Wire& w) { w.y(f.code).v(f.type, f.value); });
    }
    Wire body_wire(big_endian);
    if (body) body(body_wire);

    Wire out(big_endian);
    out.y(endian_byte.value_or(big_endian ? 'B' : 'l')).y(type).y(flags).y(version);
    out.u(body_length.value_or(static_cast<std::uint32_t>(body_wire.bytes.size())));
    out.u(serial);
    out.u(fields_length.value_or(static_cast<std::uint32_t>(fields_wire.bytes.size())));
    out.bytes.insert(out.bytes.end(), fields_wire.bytes.begin(), fields_wire.bytes.end());
    out.pad(8, header_padding);
    out.bytes.insert(out.bytes.end(), body_wire.bytes.begin(), body_wire.bytes.end());
    out.bytes.insert(out.bytes.end(), trailer.begin(), trailer.end());
    return out.bytes;
  }
};

// Expected outcomes in tables: kOk for success, otherwise the failure value.
inline constexpr std::nullopt_t kOk = std::nullopt;
inline dbus::WireError decoding(dbus::MarshalError failure) {
  return dbus::wire_error::BodyDecoding{std::move(failure)};
}

}  // namespace ctl::test
