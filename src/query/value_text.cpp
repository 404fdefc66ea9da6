/*
 * Renders a D-Bus value of any type as one line of text. value_text writes the type prefix, then
 * append_content writes the value, recursing through append_items for containers. Everything is
 * appended to a single string, and nested values carry no type name of their own, except variants,
 * which name their content's signature at every level.
 */
#include "query/value_text.hpp"

#include <charconv>
#include <cstdio>

#include "query/control_characters.hpp"

namespace ctl::query {
namespace {

using dbus::Type;
using dbus::Value;

const char* type_name(Type type) {
  switch (type) {
    case Type::Byte: return "BYTE";
    case Type::Boolean: return "BOOLEAN";
    case Type::Int16: return "INT16";
    case Type::Uint16: return "UINT16";
    case Type::Int32: return "INT32";
    case Type::Uint32: return "UINT32";
    case Type::Int64: return "INT64";
    case Type::Uint64: return "UINT64";
    case Type::Double: return "DOUBLE";
    case Type::String: return "STRING";
    case Type::ObjectPath: return "OBJECT_PATH";
    case Type::Signature: return "SIGNATURE";
    case Type::UnixFd: return "UNIX_FD";
    case Type::Array: return "ARRAY";
    case Type::Struct: return "STRUCT";
    case Type::DictEntry: return "DICT_ENTRY";
    case Type::Variant: return "VARIANT";
  }
  // Reached only by a value outside the cases above; the switch has no default.
  return "UNKNOWN";
}

// Quoted, with every control character escaped: the text stays on one line.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      // Each continue belongs to the for loop, so a character handled here skips the general
      // escape below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    const std::size_t length = control_character_length(text, i);
    if (length == 0) {
      out.push_back(text[i]);
      continue;
    }
    // A C1 control's code point is its second byte.
    i += length - 1;
    const unsigned code = static_cast<unsigned char>(text[i]);
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  }
  out.push_back('"');
}

template <class T>
void append_number(std::string& out, T value) {
  char buf[32];
  // The buffer fits the longest results, 20 characters for a 64-bit integer and 24 for a double,
  // so only the end pointer is used. Doubles get the shortest text that reads back as the same
  // value.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// Declared ahead because append_items and append_content call each other.
void append_content(std::string& out, const Value& v);

void append_items(std::string& out, const Value& v, const char* open, const char* close) {
  out += open;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (i) out += ", ";
    append_content(out, v.items[i]);
  }
  // Two strings kept and 3 omitted read ["a", "b", ... 3 more]; with none kept, the separator is
  // left out.
  if (v.omitted) {
    // A huge array is shown by its first elements and a count of the rest.
    if (!v.items.empty()) out += ", ";
    out += "... ";
    append_number(out, v.omitted);
    out += " more";
  }
  out += close;
}

bool is_dict(const Value& v) {
  // The character after the leading 'a' begins the element type, so a{sv} differs from as here.
  // Going by the signature rather than the items gives an empty dictionary its braces too.
  return v.signature.size() > 1 && v.signature[1] == dbus::code(Type::DictEntry);
}

void append_content(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::Byte:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::UnixFd: append_number(out, v.as_u64()); return;
    case Type::Int16:
    case Type::Int32:
    case Type::Int64: append_number(out, v.as_i64()); return;
    case Type::Boolean: out += v.bits ? "true" : "false"; return;
    case Type::Double: append_number(out, v.as_double()); return;
    case Type::String:
    case Type::ObjectPath:
    case Type::Signature: append_quoted(out, v.text); return;
    case Type::Array:
      if (is_dict(v)) {
        append_items(out, v, "{", "}");
      } else {
        append_items(out, v, "[", "]");
      }
      return;
    case Type::Struct: append_items(out, v, "(", ")"); return;
    case Type::DictEntry:
      // An entry without exactly a key and a value adds nothing, which keeps both index accesses
      // within range.
      if (v.items.size() == 2) {
        append_content(out, v.items[0]);
        out += ": ";
        append_content(out, v.items[1]);
      }
      return;
    case Type::Variant:
      out += "VARIANT<";
      // The signature comes from the content, so a variant holding UINT64 8 reads VARIANT<t> 8,
      // and an empty one just VARIANT<> and a space.
      if (!v.items.empty()) out += v.items[0].signature;
      out += "> ";
      if (!v.items.empty()) append_content(out, v.items[0]);
      return;
  }
}

}  // namespace

std::string value_text(const Value& value) {
  std::string out;
  switch (value.type) {
    case Type::Array:
    case Type::Struct:
    case Type::DictEntry:
      out += type_name(value.type);
      out += '<';
      out += value.signature;
      out += "> ";
      break;
    case Type::Variant: break;  // names itself with its content's signature
    default:
      out += type_name(value.type);
      out += ' ';
  }
  append_content(out, value);
  return out;
}

}  // namespace ctl::query
