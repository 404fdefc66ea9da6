/*
 * Decodes marshalled values by moving one cursor, pos_, forward through the message up to a
 * movable bound, end_. Numbers pass through fixed(), which aligns, takes and swaps; string-like
 * values pass through text(), which wants a NUL after them. value() picks the read by type code,
 * and containers recurse through it for their contents. begin_array narrows end_ to the elements
 * and end_array widens it again, so the two must be paired.
 */
#include "dbus/reader.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "dbus/names.hpp"
#include "dbus/signature.hpp"
#include "dbus/utf8.hpp"

namespace ctl::dbus {

Reader::Reader(std::span<const std::uint8_t> message, bool big_endian, std::size_t begin,
               std::size_t end, std::uint64_t unix_fds)
    : data_(message.data()),
      swap_(big_endian != (std::endian::native == std::endian::big)),
      unix_fds_(unix_fds) {
  // Clamping both ends establishes pos_ <= end_ <= message.size(), so end_ - pos_ cannot wrap in
  // later checks. For a 16-byte message with begin 20 and end 40, both become 16 and the breach is
  // recorded.
  end_ = end < message.size() ? end : message.size();
  pos_ = begin < end_ ? begin : end_;
  if (begin > end_) fail_with(marshal::OutOfBounds{});
}

void Reader::fail(MarshalError error) {
  if (!error_) error_ = std::move(error);
}

template <class Breach>
void Reader::fail_with(Breach breach) {
  fail(MarshalError(breach));
}

void Reader::align_slow(std::size_t n) {
  if (error_) return;
  // Rounds up by clearing the low bits: pos_ 13 with n 8 gives 20 & ~7 = 16, so bytes 13 to 15
  // must be zero.
  const std::size_t padded = (pos_ + n - 1) & ~(n - 1);
  if (padded > end_) return fail_with(marshal::OutOfBounds{});
  for (; pos_ < padded; ++pos_) {
    if (data_[pos_] != 0) return fail_with(marshal::NonZeroPadding{data_[pos_]});
  }
}

const std::uint8_t* Reader::take(std::size_t n) {
  if (error_) return nullptr;
  // Compared with what is left, not as pos_ + n, which could overflow for a huge n.
  if (n > end_ - pos_) {
    fail_with(marshal::OutOfBounds{});
    return nullptr;
  }
  const std::uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

// Fixed-size values are aligned to their own size, and copied out in the
// host's byte order: turned around only when the message's order differs.
std::uint64_t Reader::fixed(std::size_t size) {
  align(size);
  const std::uint8_t* p = take(size);
  if (!p) return 0;
  switch (size) {
    case 1: return *p;
    case 2: {
      std::uint16_t v;
      // Copied rather than read through a cast pointer: alignment is counted within the message,
      // so the address itself may be misaligned.
      std::memcpy(&v, p, 2);
      return swap_ ? __builtin_bswap16(v) : v;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return swap_ ? __builtin_bswap32(v) : v;
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return swap_ ? __builtin_bswap64(v) : v;
    }
  }
}

std::uint8_t Reader::byte() {
  return static_cast<std::uint8_t>(fixed(1));
}
std::uint16_t Reader::u16() {
  return static_cast<std::uint16_t>(fixed(2));
}
std::uint32_t Reader::u32() {
  return static_cast<std::uint32_t>(fixed(4));
}
std::uint64_t Reader::u64() {
  return fixed(8);
}

bool Reader::boolean() {
  const std::uint32_t v = u32();
  // A boolean fills four bytes, and only 0 and 1 are legal. After a failed read v is 0, so the
  // result is false.
  if (ok() && v > 1) {
    fail_with(marshal::InvalidBoolean{v});
  }
  return v == 1;
}

std::uint32_t Reader::unix_fd() {
  const std::uint32_t index = u32();
  if (ok() && index >= unix_fds_) fail_with(marshal::MissingDescriptor{});
  return index;
}

// The bytes of a string-like value after its length: the text, then one NUL.
std::string_view Reader::text(std::size_t length) {
  if (error_) return {};
  // The comparison is >= because the NUL needs one byte more: length 3 needs 4 bytes left. It also
  // keeps p[length] in bounds.
  if (length >= end_ - pos_) {
    fail_with(marshal::OutOfBounds{});
    return {};
  }
  const char* p = reinterpret_cast<const char*>(data_ + pos_);
  if (p[length] != '\0') {
    fail_with(marshal::NotNulTerminated{});
    return {};
  }
  pos_ += length + 1;
  return {p, length};
}

namespace {
// Whether the eight bytes are all ASCII and none is NUL.
bool plain_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow = 0x0101010101010101ULL;
  // A byte of 0x80 or more shows its own high bit; a zero byte borrows, 0x00 - 0x01 = 0xFF, and ~w
  // lets that high bit through. A borrow can wrongly mark a byte only above a real zero, so the
  // yes or no is exact.
  return ((w | ((w - kLow) & ~w)) & kHigh) == 0;
}
}  // namespace

std::string_view Reader::string() {
  const std::string_view s = text(u32());
  if (!ok()) return {};
  const std::size_t size = s.size();
  std::size_t i = 0;
  while (size - i >= 8 && plain_word(s.data() + i)) i += 8;
  // Covers the tail with one overlapping word: for size 13 the loop stops at 8, and the word at 5
  // to 12 covers the rest. size - i < 8 shows that the loop ran out of bytes rather than met a bad
  // word.
  if (i < size && size >= 8 && size - i < 8 && plain_word(s.data() + size - 8)) i = size;
  if (i == size) return s;
  return string_rest(s, i);
}

// The bytes of s from `checked` on hold a NUL or a byte outside ASCII: the
// text is valid only if they are well-formed UTF-8 with no NUL.
std::string_view Reader::string_rest(std::string_view s, std::size_t checked) {
  const std::string_view rest = s.substr(checked);
  if (const void* nul = std::memchr(rest.data(), 0, rest.size())) {
    const auto index = static_cast<const char*>(nul) - s.data();
    fail_with(marshal::EmbeddedNul{static_cast<std::size_t>(index)});
  } else if (auto valid = check_utf8(rest); !valid) {
    Utf8Error breach = valid.error();
    // check_utf8 counted from `checked`, so the offset is moved back to the whole text: 3 in the
    // rest after 8 checked bytes is 11.
    breach.valid_up_to += checked;
    fail_with(marshal::InvalidUtf8{breach});
  }
  return ok() ? s : std::string_view{};
}

std::string_view Reader::object_path() {
  const std::string_view s = string();
  if (ok() && !is_valid_object_path(s)) fail_with(marshal::InvalidObjectPath{});
  return ok() ? s : std::string_view{};
}

std::string_view Reader::signature() {
  const std::string_view s = text(byte());
  if (!ok()) return {};
  // A lone basic code or 'v' is valid as it stands and skips the full check; a lone 'a' or '('
  // does not.
  if (s.size() == 1 && (is_basic(s[0]) || s[0] == code(Type::Variant))) return s;
  return full_signature(s);
}

std::string_view Reader::full_signature(std::string_view s) {
  if (auto valid = check_signature(s); !valid) fail(std::move(valid).error());
  return ok() ? s : std::string_view{};
}

std::string_view Reader::variant_signature() {
  const std::string_view s = signature();
  // A valid signature of one byte is one complete type already. The empty signature and "ii" both
  // fail here.
  if (ok() && s.size() != 1 && !is_single_complete_type(s)) fail_with(marshal::InvalidSignature{});
  return ok() ? s : std::string_view{};
}

Reader::Array Reader::begin_array(std::size_t element_alignment) {
  // Keeps the outer bound before end_ is narrowed; a failed call returns length 0.
  Array array{end_, 0};
  const std::uint32_t length = u32();
  if (ok() && length > kMaxArrayLength) {
    fail_with(marshal::ArrayTooLong{length});
  }
  // The padding before the first element is there even when there is none.
  align(element_alignment);
  // The length excludes the padding, so it is compared only after align. With the length at 0 to 3
  // and elements aligned to 8, they start at 8, and length 16 puts end_ at 24.
  if (ok() && length > end_ - pos_) fail_with(marshal::OutOfBounds{});
  if (ok()) {
    end_ = pos_ + length;
    array.length = length;
  }
  return array;
}

void Reader::end_array(Array array) {
  if (ok()) end_ = array.outer_end;
}

bool Reader::enter(int depth) {
  // depth includes the container being entered: 64 passes and 65 fails. Variants bring their types
  // from the data, so this is what bounds their recursion.
  if (depth > kMaxContainerDepth) {
    fail_with(marshal::DepthExceeded{marshal::DepthLimit::Containers});
  }
  return ok();
}

void Reader::value(std::string_view type, int depth, Value* out) {
  if (error_) return;
  if (type.empty()) return fail_with(marshal::InvalidSignature{});
  if (out) {
    // Stops at zero, since wrapping would make the budget huge. With a budget of 2, an "au" of
    // three elements spends one on itself and one on its first element, and omits two.
    if (budget_ > 0) --budget_;
    out->type = static_cast<Type>(type.front());
    out->signature = type;
  }
  std::uint64_t bits = 0;
  std::string_view text;
  switch (static_cast<Type>(type.front())) {
    case Type::Byte:
      bits = byte();
      break;
    case Type::Boolean:
      bits = boolean();
      break;
    case Type::Int16:
      // The signed cast comes first so that widening copies the sign: 0xFFFF becomes -1 and then
      // 64 one bits, which as_i64 reads as -1.
      bits = static_cast<std::uint64_t>(static_cast<std::int16_t>(u16()));
      break;
    case Type::Uint16:
      bits = u16();
      break;
    case Type::Int32:
      bits = static_cast<std::uint64_t>(static_cast<std::int32_t>(u32()));
      break;
    case Type::Uint32:
      bits = u32();
      break;
    case Type::Int64:
    case Type::Uint64:
    case Type::Double:
      bits = u64();
      break;
    case Type::UnixFd:
      bits = unix_fd();
      break;
    case Type::String:
      text = string();
      break;
    case Type::ObjectPath:
      text = object_path();
      break;
    case Type::Signature:
      text = signature();
      break;
    case Type::Array:
      // Containers return at once: their contents go to items, and bits and text keep their
      // defaults.
      return array(type, depth + 1, out);
    case Type::Struct:
    case Type::DictEntry:
      return structure(type, depth + 1, out);
    case Type::Variant:
      return variant(depth + 1, out);
    default:
      return fail_with(marshal::InvalidSignature{});
  }
  if (out) {
    out->bits = bits;
    out->text = text;
  }
}

void Reader::array(std::string_view type, int depth, Value* out) {
  if (!enter(depth)) return;
  const std::string_view element = type.substr(1);
  if (element.empty()) return fail_with(marshal::InvalidSignature{});
  const Array array = begin_array(alignment_of(element.front()));
  // An element reaching past the declared length fails against the narrowed end_. Each one
  // consumes at least a byte or fails, so the loop ends.
  while (next_element()) {
    Value* slot = nullptr;
    if (out && budget_ > 0) {
      // The pointer holds only until items grows again; value() is done with it by then, as nested
      // values go into the slot's own items.
      slot = &out->items.emplace_back();
    } else if (out) {
      ++out->omitted;
    }
    value(element, depth, slot);
  }
  end_array(array);
}

void Reader::structure(std::string_view type, int depth, Value* out) {
  if (!enter(depth)) return;
  if (type.size() < 3) return fail_with(marshal::EmptyStructure{});
  align(8);
  // Drops the brackets, which '(' and '{' types both have: "(ii)" leaves "ii".
  std::string_view fields = type.substr(1, type.size() - 2);
  while (ok() && !fields.empty()) {
    const std::size_t n = complete_type_length(fields);
    value(fields.substr(0, n), depth, out ? &out->items.emplace_back() : nullptr);
    fields.remove_prefix(n);
  }
}

void Reader::variant(int depth, Value* out) {
  if (!enter(depth)) return;
  // The type comes from the message, so it is validated before value() relies on it.
  const std::string_view inner = variant_signature();
  if (!ok()) return;
  value(inner, depth, out ? &out->items.emplace_back() : nullptr);
}

}  // namespace ctl::dbus
