/*
 * Checks names and paths byte by byte against ASCII ranges, so the locale has no effect and
 * non-ASCII bytes are refused. Interface, error, unique and well-known names all go through
 * is_dotted_name, differing only in whether hyphens and leading digits are allowed; member names
 * and object paths have their own loops.
 */
#include "dbus/names.hpp"

#include "dbus/protocol.hpp"

namespace ctl::dbus {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_';
}

// The shared shape of dotted names: at least two non-empty elements of
// allowed characters, optionally none starting with a digit.
bool is_dotted_name(std::string_view name, bool allow_hyphen, bool allow_leading_digit) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  std::size_t elements = 0;
  std::size_t element_length = 0;
  for (const char c : name) {
    if (c == '.') {
      if (element_length == 0) return false;
      ++elements;
      element_length = 0;
      continue;
    }
    if (!is_name_char(c) && !(allow_hyphen && c == '-')) return false;
    if (element_length == 0 && is_digit(c) && !allow_leading_digit) return false;
    ++element_length;
  }
  // Catches a trailing dot, and the last element has no dot to count it, hence the + 1: "a.b" ends
  // with elements at 1 and passes, while "ab" ends at 0 and fails.
  if (element_length == 0) return false;
  return elements + 1 >= 2;
}

}  // namespace

bool is_valid_object_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The root path must be accepted before the trailing-slash test, which would refuse it.
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  char previous = '/';
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/' && previous == '/') return false;
    if (c != '/' && !is_name_char(c)) return false;
    previous = c;
  }
  return true;
}

bool is_valid_interface_name(std::string_view name) {
  return is_dotted_name(name, false, false);
}

bool is_valid_error_name(std::string_view name) {
  return is_valid_interface_name(name);
}

bool is_valid_member_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || is_digit(name.front())) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool is_valid_unique_name(std::string_view name) {
  // Length is checked with the colon still on, so the colon counts towards the limit. ":1.42" goes
  // on as "1.42", where leading digits are allowed.
  if (name.size() > kMaxNameLength || name.empty() || name.front() != ':') return false;
  return is_dotted_name(name.substr(1), true, true);
}

bool is_valid_bus_name(std::string_view name) {
  if (!name.empty() && name.front() == ':') return is_valid_unique_name(name);
  return is_dotted_name(name, true, false);
}

}  // namespace ctl::dbus
