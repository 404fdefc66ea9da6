#include "dbus/body.hpp"

#include <algorithm>
#include <string>

#include "dbus/reader.hpp"
#include "dbus/signature.hpp"

namespace ctl::dbus {
namespace {

// A cheap first test of a key against the wanted ones: a wanted key with its
// length and first byte must exist. Most keys of a large reply fail it, which
// spares them the full comparisons.
class KeyPrefilter {
 public:
  explicit KeyPrefilter(std::span<const std::string_view> wanted) {
    for (const std::string_view w : wanted) {
      if (w.empty() || w.size() >= 64) {
        all_ = true;
      } else {
        lengths_ |= std::uint64_t{1} << w.size();
        firsts_[static_cast<unsigned char>(w[0])] = true;
      }
    }
  }
  bool may_match(std::string_view name) const {
    if (all_ || name.empty() || name.size() >= 64) return true;
    return ((lengths_ >> name.size()) & 1) != 0 && firsts_[static_cast<unsigned char>(name[0])];
  }

 private:
  bool all_ = false;
  std::uint64_t lengths_ = 0;
  bool firsts_[256] = {};
};

// Out of line, as the reader's own failure paths: building a WireError in
// the decoding loops would cost every entry of a large reply its registers.
[[gnu::cold, gnu::noinline]] common::Failure<WireError> body_failure(MarshalError error) {
  return common::fail(WireError{wire_error::BodyDecoding{std::move(error)}});
}

// A reader over the body alone. A header that did not come from parse_header
// of this very message could place the body outside it; the reader then
// starts failed instead of reading out of bounds.
Reader body_reader(const Header& h, std::span<const std::uint8_t> message) {
  const std::size_t size = message.size();
  const bool inside = h.body_offset <= size && h.body_length <= size - h.body_offset;
  if (!inside) return Reader(message, h.big_endian, size + 1, size);
  return Reader(message, h.big_endian, h.body_offset, h.body_offset + h.body_length,
                h.unix_fds.value_or(0));
}

}  // namespace

common::Result<std::vector<Value>, WireError> decode_body(const Header& header,
                                                          std::span<const std::uint8_t> message) {
  if (auto valid = check_signature(header.signature); !valid) {
    return body_failure(std::move(valid).error());
  }
  Reader r = body_reader(header, message);
  std::vector<Value> args;
  std::string_view rest = header.signature;
  while (r.ok() && !rest.empty()) {
    const std::size_t n = complete_type_length(rest);
    r.value(rest.substr(0, n), 0, &args.emplace_back());
    rest.remove_prefix(n);
  }
  if (!r.ok()) return body_failure(*r.error());
  if (!r.at_end()) return common::fail(WireError{wire_error::ExcessData{}});
  return args;
}

// Straight-line a{sv}: names and texts stay views into the message, and a
// basic-typed value allocates nothing.
common::Result<std::vector<Property>, WireError> decode_property_dict(
    const Header& header, std::span<const std::uint8_t> message,
    std::span<const std::string_view> wanted) {
  if (header.signature != "a{sv}") {
    return body_failure(marshal::SignatureMismatch{std::string(header.signature), "a{sv}"});
  }
  Reader r = body_reader(header, message);
  std::vector<Property> properties;
  properties.reserve(wanted.size());
  const KeyPrefilter prefilter(wanted);
  const Reader::Array array = r.begin_array(alignment_of(code(Type::DictEntry)));
  while (r.next_element()) {
    r.align(8);
    const std::string_view name = r.string();
    const std::string_view type = r.variant_signature();
    Value* slot = nullptr;
    if (prefilter.may_match(name) && std::find(wanted.begin(), wanted.end(), name) != wanted.end()) {
      auto kept = std::find_if(properties.begin(), properties.end(),
                               [&](const Property& p) { return p.name == name; });
      if (kept == properties.end()) kept = properties.insert(kept, Property{name, {}});
      kept->value = Value{};
      slot = &kept->value;
      r.set_value_budget(kPropertyValueBudget);
    }
    r.value(type, kDepthInEntryVariant, slot);
  }
  r.end_array(array);
  if (!r.ok()) return body_failure(*r.error());
  if (!r.at_end()) return common::fail(WireError{wire_error::ExcessData{}});
  return properties;
}

std::optional<std::string_view> leading_string(const Header& header,
                                               std::span<const std::uint8_t> message) {
  Reader r = body_reader(header, message);
  const std::string_view s = r.string();
  if (!r.ok()) return std::nullopt;
  return s;
}

}  // namespace ctl::dbus
