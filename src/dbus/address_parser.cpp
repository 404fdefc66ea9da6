#include "dbus/address_parser.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "dbus/hex.hpp"

namespace ctl::dbus {
namespace {

// The raw values of an address by key; a key given twice keeps its last value.
using Pairs = std::map<std::string, std::string, std::less<>>;

common::Failure<WireError> bad(AddressFailure failure) {
  return common::fail(WireError(wire_error::BadAddress{std::move(failure)}));
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

// The pairs after the colon: "key=value" separated by commas, the key ASCII
// letters and digits, the value anything but a comma (a semicolon included:
// we parse one address, not a list of alternatives). Nothing at all is fine.
std::optional<Pairs> split_pairs(std::string_view text) {
  Pairs pairs;
  if (text.empty()) return pairs;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == pair.size()) {
      return std::nullopt;
    }
    const std::string_view key = pair.substr(0, equals);
    if (!std::all_of(key.begin(), key.end(), is_ascii_alnum)) return std::nullopt;
    pairs.insert_or_assign(std::string(key), std::string(pair.substr(equals + 1)));
    if (comma == std::string_view::npos) return pairs;
    text.remove_prefix(comma + 1);
  }
}

// "%xx" becomes the byte xx; every other byte stands for itself.
common::Result<std::string, WireError> unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (value.size() - i < 3) return bad(address_fault::IncompleteEscape{});
    const int high = hex_digit_value(value[i + 1]);
    const int low = hex_digit_value(value[i + 2]);
    if (high < 0 || low < 0) {
      return bad(address_fault::InvalidEscapeDigit{});
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

const std::string* find(const Pairs& pairs, std::string_view key) {
  const auto it = pairs.find(key);
  return it == pairs.end() ? nullptr : &it->second;
}

// Decimal 0 to 65535, one leading "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

common::Result<common::Done, WireError> parse_unix(const Pairs& pairs, Address& address) {
  const std::string* value = nullptr;
  int present = 0;
  for (const AddressName<UnixKey>& key : kUnixKeys) {
    if (const std::string* v = find(pairs, key.name())) {
      ++present;
      value = v;
      address.unix_key = key.value();
    }
  }
  if (present != 1) return bad(address_fault::UnixKeyCount{});
  auto unescaped = unescape(*value);
  if (!unescaped) return common::fail(std::move(unescaped).error());
  address.unix_value = std::move(unescaped).value();
  return common::Done{};
}

common::Result<common::Done, WireError> parse_unixexec(const Pairs& pairs, Address& address) {
  const std::string* path = find(pairs, address_key::kPath);
  if (path == nullptr) return bad(address_fault::UnixexecWithoutPath{});
  auto unescaped = unescape(*path);
  if (!unescaped) return common::fail(std::move(unescaped).error());
  address.path = std::move(unescaped).value();

  if (const std::string* argv0 = find(pairs, address_key::kArgv0)) {
    auto arg = unescape(*argv0);
    if (!arg) return common::fail(std::move(arg).error());
    address.argv0 = std::move(arg).value();
  }

  // argv1, argv2, ... up to the first number missing: a key after a gap is
  // not an argument (the address format says so), so none is renumbered.
  for (std::size_t i = 1;; ++i) {
    const std::string* value = find(pairs, std::string(address_key::kArgv) + std::to_string(i));
    if (value == nullptr) break;
    auto arg = unescape(*value);
    if (!arg) return common::fail(std::move(arg).error());
    address.args.push_back(std::move(arg).value());
  }
  return common::Done{};
}

common::Result<common::Done, WireError> parse_tcp(const Pairs& pairs, Address& address,
                                                  bool nonce) {
  if (find(pairs, address_key::kBind) != nullptr) return bad(address_fault::BindUnsupported{});

  const std::string* host = find(pairs, address_key::kHost);
  if (host == nullptr) return bad(address_fault::TcpWithoutHost{});
  auto unescaped_host = unescape(*host);
  if (!unescaped_host) return common::fail(std::move(unescaped_host).error());
  address.host = std::move(unescaped_host).value();

  const std::string* port = find(pairs, address_key::kPort);
  if (port == nullptr) return bad(address_fault::TcpWithoutPort{});
  auto unescaped_port = unescape(*port);
  if (!unescaped_port) return common::fail(std::move(unescaped_port).error());
  const auto number = parse_port(*unescaped_port);
  if (!number) return bad(address_fault::InvalidPort{});
  address.port = *number;

  if (const std::string* family = find(pairs, address_key::kFamily)) {
    auto unescaped = unescape(*family);
    if (!unescaped) return common::fail(std::move(unescaped).error());
    address.family = named(kTcpFamilies, *unescaped);
    if (!address.family) return bad(address_fault::InvalidFamily{std::move(unescaped).value()});
  }

  if (!nonce) return common::Done{};
  const std::string* noncefile = find(pairs, address_key::kNoncefile);
  if (noncefile == nullptr) return bad(address_fault::NonceTcpWithoutNoncefile{});
  auto unescaped = unescape(*noncefile);
  if (!unescaped) return common::fail(std::move(unescaped).error());
  // The nonce file path is held to the letter of the escaping rules; the
  // escapes themselves were checked above.
  const bool clean = std::all_of(noncefile->begin(), noncefile->end(),
                                 [](char c) { return c == '%' || is_optionally_escaped(c); });
  if (!clean) return bad(address_fault::InvalidCharacter{});
  address.noncefile = std::move(unescaped).value();
  return common::Done{};
}

// The keys of the address's transport.
common::Result<common::Done, WireError> parse_keys(const Pairs& pairs, Address& address) {
  switch (address.transport) {
    case Transport::Unix: return parse_unix(pairs, address);
    case Transport::Unixexec: return parse_unixexec(pairs, address);
    case Transport::Tcp: return parse_tcp(pairs, address, false);
    case Transport::NonceTcp: return parse_tcp(pairs, address, true);
    case Transport::Ibus: break;  // its address comes from `ibus address`
  }
  return common::Done{};
}

}  // namespace

bool is_optionally_escaped(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == '*' || c == '\\';
}

// Checks, in this order: a colon with a transport name before it; well-formed
// pairs; a valid guid; a known transport; then the transport's own keys, each
// value unescaped as its key is taken. Keys a transport does not use are ignored.
common::Result<Address, WireError> parse_address(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad(address_fault::Malformed{});
  const std::string_view transport = text.substr(0, colon);
  const auto pairs = split_pairs(text.substr(colon + 1));
  if (!pairs) return bad(address_fault::Malformed{});

  Address address;
  if (const std::string* guid = find(*pairs, address_key::kGuid)) {
    if (!is_valid_guid(*guid)) return common::fail(WireError(wire_error::InvalidGuid{}));
    address.guid = *guid;
  }

  const std::optional<Transport> known = named(kTransports, transport);
  if (!known) return bad(address_fault::UnsupportedTransport{std::string(transport)});
  address.transport = *known;
  if (auto checked = parse_keys(*pairs, address); !checked) {
    return common::fail(std::move(checked).error());
  }
  return address;
}

// A GUID is 16 bytes in hex: 32 digits, or a UUID with hyphens after digits
// 8, 12, 16 and 20, which may be braced or follow "urn:uuid:".
bool is_valid_guid(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}

namespace {
// The hex digits of a GUID from `from` on: the next digit's value, or -1 at the end.
int next_guid_digit(std::string_view text, std::size_t& from) {
  while (from < text.size()) {
    const int value = hex_digit_value(text[from++]);
    if (value >= 0) return value;
  }
  return -1;
}

std::string_view guid_digits(std::string_view text) {
  // The "d" of "uuid" is a hex digit too, so the prefix goes first.
  if (text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  return text;
}
}  // namespace

bool same_guid(std::string_view a, std::string_view b) {
  a = guid_digits(a);
  b = guid_digits(b);
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    const int x = next_guid_digit(a, i);
    if (x != next_guid_digit(b, j)) return false;
    if (x < 0) return true;
  }
}

}  // namespace ctl::dbus
