// Our decoder judged by another: libdbus, the reference library Debian ships.
//
// Each input is read as one message, as it is and with its body length made
// to fit the input in each byte order (as fuzz_message does). Both sides
// first say how long the message is; then our header parser and body reader
// and libdbus's loader, which checks the header and the body against its
// signature, must agree on accepting or refusing it. For a message both
// accept, the header fields and every argument must be the same, and an
// a{sv} body must give the tool the same properties as libdbus's entries.
//
// Where we differ from libdbus on purpose, the difference is a row of
// kDeliberate below, with its reason. Any other disagreement aborts, with
// both verdicts printed.
#include <dbus/dbus.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus_errors/bus_error_text.hpp"
#include "common/result.hpp"
#include "dbus/body.hpp"
#include "dbus/message.hpp"
#include "dbus/names.hpp"
#include "dbus/reader.hpp"
#include "fitted_message.hpp"
#include "query/build_snapshot.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;
namespace dbus = ctl::dbus;
using ctl::fuzz::get_u32;

[[noreturn]] void disagree(const char* what, const std::string& ours, const std::string& theirs) {
  std::fprintf(stderr, "differential: %s\n  ours:    %s\n  libdbus: %s\n", what, ours.c_str(),
               theirs.c_str());
  std::abort();
}

// ---- Verdicts ----

// Our verdict on a message: "accepted", or the refusal as the tool words it
// (e.g. "invalid message field"); no such text reads "accepted".
std::string refusal(const ctl::dbus::WireError& e) {
  return ctl::bus_errors::bus_error_text(ctl::client::widen(e));
}

struct Ours {
  std::optional<dbus::Header> header;
  std::vector<dbus::Value> args;
  std::string verdict = "accepted";
};

Ours decode_ours(Bytes message) {
  Ours ours;
  auto header = dbus::parse_header(message);
  if (!header) {
    ours.verdict = refusal(header.error());
    return ours;
  }
  ours.header = *header;
  auto args = dbus::decode_body(*header, message);
  if (!args) {
    ours.verdict = refusal(args.error());
  } else {
    ours.args = std::move(*args);
  }
  return ours;
}

struct MessageFree {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageFree>;

struct Theirs {
  MessagePtr message;
  std::string verdict = "accepted";  // else libdbus's own error text
};

Theirs decode_theirs(Bytes message) {
  Theirs theirs;
  DBusError error;
  dbus_error_init(&error);
  theirs.message.reset(dbus_message_demarshal(reinterpret_cast<const char*>(message.data()),
                                              static_cast<int>(message.size()), &error));
  if (!theirs.message) {
    theirs.verdict = error.message != nullptr ? error.message : "refused";
    dbus_error_free(&error);
  }
  return theirs;
}

// ---- Deliberate differences ----

// The header fields as they stand, whatever their validity: (code, value).
using Fields = std::vector<std::pair<std::uint8_t, dbus::Value>>;

Fields raw_fields(Bytes message) {
  Fields fields;
  if (message.size() < dbus::kFixedHeaderSize) return fields;
  // The array's length is the fixed header's last word.
  dbus::Reader r(message, message[0] == 'B', 12, message.size());
  dbus::Value array;
  r.value("a(yv)", 0, &array);
  for (const dbus::Value& field : array.items) {
    fields.emplace_back(static_cast<std::uint8_t>(field.items[0].bits), field.items[1].items[0]);
  }
  return fields;
}

bool has_field(Bytes message, bool (*test)(std::uint8_t code, const dbus::Value& value)) {
  const Fields fields = raw_fields(message);
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& field) { return test(field.first, field.second); });
}

// A field code we do not know, given more than once.
bool repeats_unknown_field(Bytes message) {
  const Fields fields = raw_fields(message);
  return std::any_of(fields.begin(), fields.end(), [&](const auto& field) {
    return field.first > dbus::kLastKnownField &&
           std::count_if(fields.begin(), fields.end(),
                         [&](const auto& other) { return other.first == field.first; }) > 1;
  });
}

// The path and interface the protocol reserves: no peer should send them.
constexpr std::string_view kLocalPath = "/org/freedesktop/DBus/Local";
constexpr std::string_view kLocalInterface = "org.freedesktop.DBus.Local";

// One row per difference we keep on purpose: when our verdict starts with
// `ours`, libdbus's text contains `theirs`, and the message is as `when`
// says (any message, if null), the disagreement is expected.
struct Deliberate {
  const char* ours;
  const char* theirs;
  bool (*when)(Bytes message);
  const char* reason;
};

constexpr Deliberate kDeliberate[] = {
    {"accepted", "Missing error name", nullptr,
     "An ERROR without ERROR_NAME is still an answer to our call; the tool reports it "
     "with its own text for a nameless error reply rather than as a corrupt message."},
    {"accepted", "Unix file descriptor missing",
     [](Bytes message) {
       return has_field(message, [](std::uint8_t code, const dbus::Value& v) {
         return code == 9 && v.bits > 0;  // UNIX_FDS
       });
     },
     "Bytes alone carry no descriptors. The tool uses none: it closes any that arrive "
     "and reads a UNIX_FD as its index, checked against the header's count; libdbus "
     "wants the descriptors themselves."},
    {"invalid message field", "accepted",
     [](Bytes message) {
       return has_field(message, [](std::uint8_t code, const dbus::Value& v) {
         const bool names_a_bus = code == 6 || code == 7;  // DESTINATION, SENDER
         const std::string name(v.text);
         return names_a_bus && name.starts_with(':') && !dbus::is_valid_bus_name(name) &&
                dbus_validate_bus_name(name.c_str(), nullptr);
       });
     },
     "A bus name has two or more elements, none empty, a unique name too: we hold the "
     "sender and destination to that. libdbus takes any run of name characters and dots "
     "after the colon (\":1\", \":.1\")."},
    {"File descriptor not in the given FD index", "accepted", nullptr,
     "A UNIX_FD is an index into the descriptors the header counts, and we check it "
     "while decoding; libdbus checks it only when the value is fetched."},
    {"accepted", "Header field has wrong type",
     [](Bytes message) {
       return has_field(message, [](std::uint8_t code, const dbus::Value& v) {
         return code == 10 && v.type != dbus::Type::ObjectPath;
       });
     },
     "Field code 10 is not one the protocol defines, so we skip it as any unknown "
     "field; libdbus gives it a meaning of its own and wants an OBJECT_PATH there."},
    {"accepted", "Header field appears twice", repeats_unknown_field,
     "An unknown field is ignored, however often it comes: the protocol says a field "
     "code we do not expect is to be accepted and ignored, and says nothing of a field "
     "given twice. We refuse a known field twice, as libdbus does; libdbus also refuses "
     "field 10 twice, which it knows and we do not."},
    {"accepted", "Uses local",
     [](Bytes message) {
       return has_field(message, [](std::uint8_t code, const dbus::Value& v) {
         return (code == 1 && v.type == dbus::Type::ObjectPath && v.text.starts_with(kLocalPath)) ||
                (code == 2 && v.type == dbus::Type::String &&
                 v.text.starts_with(kLocalInterface));  // PATH, INTERFACE
       });
     },
     "The protocol reserves the path /org/freedesktop/DBus/Local and the interface "
     "org.freedesktop.DBus.Local against sending: a peer should not send them, and the "
     "bus disconnects one that does. It says nothing of receiving them, so we read them "
     "as any other path or interface; the tool answers only the reply to its call. "
     "libdbus refuses them on receipt, and with them any path or interface that merely "
     "begins with those bytes (\"/org/freedesktop/DBus/LocalX\", "
     "\"org.freedesktop.DBus.Local.X\"), which are not reserved at all."},
    {"length: excess data", "",
     [](Bytes message) { return get_u32(message, 12, message[0] == 'B') > dbus::kMaxArrayLength; },
     "The header fields are an array, and no array may exceed 64 MiB; libdbus bounds "
     "their length only by the whole message's 128 MiB."},
};

bool deliberate(const std::string& ours, const std::string& theirs, Bytes message) {
  return std::any_of(std::begin(kDeliberate), std::end(kDeliberate), [&](const Deliberate& d) {
    return ours.starts_with(d.ours) && theirs.find(d.theirs) != std::string::npos &&
           (d.when == nullptr || d.when(message));
  });
}

// ---- Values in one notation ----
//
// Both sides' arguments are written out the same way and compared as text:
// integers by their 64-bit two's complement bits, doubles by their bits,
// texts byte for byte with their length, containers with their elements,
// variants with the signature they carry.

void append_number(std::string& out, char type, std::uint64_t bits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%" PRIu64, type, bits);
  out += buf;
}

void append_text(std::string& out, char type, std::string_view text) {
  out += type;
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void write_ours(std::string& out, const dbus::Value& v) {
  const char type = static_cast<char>(v.type);
  switch (v.type) {
    case dbus::Type::String:
    case dbus::Type::ObjectPath:
    case dbus::Type::Signature:
      append_text(out, type, v.text);
      return;
    case dbus::Type::UnixFd:
      out += "h?";  // as libdbus is read: see write_theirs
      return;
    case dbus::Type::Variant:
      append_text(out, 'v', v.items.at(0).signature);
      out += '<';
      write_ours(out, v.items.at(0));
      out += '>';
      return;
    case dbus::Type::Array:
    case dbus::Type::Struct:
    case dbus::Type::DictEntry:
      out += type;
      out += '[';
      for (const dbus::Value& item : v.items) {
        write_ours(out, item);
        out += ',';
      }
      out += ']';
      return;
    default:
      append_number(out, type, v.bits);
      return;
  }
}

void write_theirs(std::string& out, DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  switch (type) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
      const char* text = nullptr;
      dbus_message_iter_get_basic(it, &text);
      append_text(out, static_cast<char>(type), text);
      return;
    }
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter inner;
      dbus_message_iter_recurse(it, &inner);
      char* signature = dbus_message_iter_get_signature(&inner);
      append_text(out, 'v', signature);
      dbus_free(signature);
      out += '<';
      write_theirs(out, &inner);
      out += '>';
      return;
    }
    case DBUS_TYPE_ARRAY:
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY: {
      out += static_cast<char>(type == DBUS_TYPE_STRUCT       ? '('
                               : type == DBUS_TYPE_DICT_ENTRY ? '{'
                                                              : 'a');
      out += '[';
      DBusMessageIter inner;
      dbus_message_iter_recurse(it, &inner);
      while (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_INVALID) {
        write_theirs(out, &inner);
        out += ',';
        dbus_message_iter_next(&inner);
      }
      out += ']';
      return;
    }
    case DBUS_TYPE_UNIX_FD:
      // libdbus hands out a duplicate of the descriptor, which a message
      // read from bytes does not have; the index itself is not to be had.
      out += "h?";
      return;
    default: {
      DBusBasicValue value;
      std::memset(&value, 0, sizeof value);
      dbus_message_iter_get_basic(it, &value);
      std::uint64_t bits = 0;
      switch (type) {
        case DBUS_TYPE_BYTE:
          bits = value.byt;
          break;
        case DBUS_TYPE_BOOLEAN:
          bits = value.bool_val;
          break;
        case DBUS_TYPE_INT16:
          bits = static_cast<std::uint64_t>(std::int64_t{value.i16});
          break;
        case DBUS_TYPE_UINT16:
          bits = value.u16;
          break;
        case DBUS_TYPE_INT32:
          bits = static_cast<std::uint64_t>(std::int64_t{value.i32});
          break;
        case DBUS_TYPE_UINT32:
          bits = value.u32;
          break;
        case DBUS_TYPE_INT64:
          bits = static_cast<std::uint64_t>(value.i64);
          break;
        case DBUS_TYPE_UINT64:
          bits = value.u64;
          break;
        case DBUS_TYPE_DOUBLE:
          std::memcpy(&bits, &value.dbl, sizeof bits);
          break;
        default:
          break;
      }
      append_number(out, static_cast<char>(type), bits);
      return;
    }
  }
}

std::string ours_text(const dbus::Value& v) {
  std::string out;
  write_ours(out, v);
  return out;
}

// ---- Comparison of what both accepted ----

std::string optional_text(const std::optional<std::string_view>& s) {
  return s ? "\"" + std::string(*s) + "\"" : "(none)";
}

std::string optional_text(const char* s) {
  return s != nullptr ? "\"" + std::string(s) + "\"" : "(none)";
}

void compare_headers(const dbus::Header& h, DBusMessage* m) {
  const auto same = [](const char* what, const std::string& a, const std::string& b) {
    if (a != b) disagree(what, a, b);
  };
  same("message type", std::to_string(static_cast<int>(h.type)),
       std::to_string(dbus_message_get_type(m)));
  same("serial", std::to_string(h.serial), std::to_string(dbus_message_get_serial(m)));
  same("reply serial", std::to_string(h.reply_serial.value_or(0)),
       std::to_string(dbus_message_get_reply_serial(m)));
  same("path", optional_text(h.path), optional_text(dbus_message_get_path(m)));
  same("interface", optional_text(h.interface), optional_text(dbus_message_get_interface(m)));
  same("member", optional_text(h.member), optional_text(dbus_message_get_member(m)));
  same("error name", optional_text(h.error_name), optional_text(dbus_message_get_error_name(m)));
  same("destination", optional_text(h.destination), optional_text(dbus_message_get_destination(m)));
  same("sender", optional_text(h.sender), optional_text(dbus_message_get_sender(m)));
  same("signature", std::string(h.signature), dbus_message_get_signature(m));
  same("no reply expected", std::to_string((h.flags & 1) != 0),
       std::to_string(dbus_message_get_no_reply(m) != 0));
}

void compare_args(const std::vector<dbus::Value>& args, DBusMessage* m) {
  std::string ours, theirs;
  for (const dbus::Value& v : args) ours += ours_text(v) + ';';
  DBusMessageIter it;
  if (dbus_message_iter_init(m, &it)) {
    do {
      write_theirs(theirs, &it);
      theirs += ';';
    } while (dbus_message_iter_next(&it));
  }
  if (ours != theirs) disagree("arguments", ours, theirs);
}

bool cut_short(const dbus::Value& v) {
  return v.omitted != 0 || std::any_of(v.items.begin(), v.items.end(), cut_short);
}

// What the tool reads from an a{sv} reply: the properties it knows, each
// with the last value given for it, in the order of first appearance.
void compare_properties(const dbus::Header& h, Bytes message, DBusMessage* m) {
  const auto kept = dbus::decode_property_dict(h, message, ctl::query::kSnapshotKeys);
  if (!kept) disagree("a{sv} properties", refusal(kept.error()), "accepted");

  std::vector<std::pair<std::string, std::string>> expected;
  DBusMessageIter it, array;
  dbus_message_iter_init(m, &it);
  dbus_message_iter_recurse(&it, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&array, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &variant);
    std::string value;
    write_theirs(value, &variant);
    if (std::find(ctl::query::kSnapshotKeys.begin(), ctl::query::kSnapshotKeys.end(), key) !=
        ctl::query::kSnapshotKeys.end()) {
      auto slot = std::find_if(expected.begin(), expected.end(),
                               [&](const auto& e) { return e.first == key; });
      if (slot == expected.end()) {
        expected.emplace_back(key, value);
      } else {
        slot->second = value;
      }
    }
    dbus_message_iter_next(&array);
  }

  std::string ours, theirs;
  for (std::size_t i = 0; i < kept->size(); ++i) {
    const dbus::Property& p = (*kept)[i];
    ours += std::string(p.name) + '=';
    // A value cut short at the tool's budget is checked by fuzz_message
    // against the whole decoding; here only its name and place count.
    const bool whole = !cut_short(p.value);
    ours += whole ? ours_text(p.value) : "(cut short)";
    ours += ';';
    if (i < expected.size()) {
      theirs += expected[i].first + '=' + (whole ? expected[i].second : "(cut short)") + ';';
    }
  }
  for (std::size_t i = kept->size(); i < expected.size(); ++i) {
    theirs += expected[i].first + '=' + expected[i].second + ';';
  }
  if (ours != theirs) disagree("a{sv} properties", ours, theirs);
}

// ---- One message ----

void judge(Bytes message) {
  Ours ours = decode_ours(message);
  Theirs theirs = decode_theirs(message);
  const bool ours_accepts = ours.verdict == "accepted";
  const bool theirs_accepts = theirs.verdict == "accepted";
  if (ours_accepts != theirs_accepts) {
    if (!deliberate(ours.verdict, theirs.verdict, message)) {
      for (const auto& [code, value] : raw_fields(message)) {
        std::fprintf(stderr, "  field %u: %s\n", code, ours_text(value).c_str());
      }
      disagree("verdict", ours.verdict, theirs.verdict);
    }
    return;
  }
  if (!ours_accepts) return;
  compare_headers(*ours.header, theirs.message.get());
  compare_args(ours.args, theirs.message.get());
  if (ours.header->signature == "a{sv}") {
    compare_properties(*ours.header, message, theirs.message.get());
  }
}

// Both sides read the length from the fixed header alone. When both find
// one, they must find the same, and the message is judged if it is all
// there; bytes beyond it are the next message's, which is not read.
void judge_input(Bytes input) {
  const int needed = dbus_message_demarshal_bytes_needed(
      reinterpret_cast<const char*>(input.data()), static_cast<int>(input.size()));
  if (input.size() < dbus::kFixedHeaderSize) {
    if (needed != 0) disagree("length of a short input", "too short", std::to_string(needed));
    return;
  }
  const auto length = dbus::message_length(input.first(dbus::kFixedHeaderSize));
  const std::string theirs = needed < 0 ? "refused" : std::to_string(needed);
  if (!length) {
    if (needed >= 0 && !deliberate("length: " + refusal(length.error()), theirs, input)) {
      disagree("length", refusal(length.error()), theirs);
    }
    return;
  }
  if (needed < 0 || static_cast<std::size_t>(needed) != *length) {
    disagree("length", std::to_string(*length), theirs);
  }
  if (*length <= input.size()) judge(input.first(*length));
}

void judge_fitted(Bytes input, bool big_endian) {
  if (const auto message = ctl::fuzz::fitted_message(input, big_endian)) judge_input(*message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  judge_input(input);
  judge_fitted(input, false);
  judge_fitted(input, true);
  return 0;
}
