#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "dbus/signature.hpp"

namespace ctl::bus_errors {

// Several complete types, the arguments of a body, are shown as the one
// structure they would form: "ss" becomes "(ss)".
std::string signature_text(std::string_view signature) {
  if (signature.empty() || dbus::is_single_complete_type(signature)) {
    return std::string(signature);
  }
  std::string text;
  text.reserve(signature.size() + 2);
  text += '(';
  text += signature;
  text += ')';
  return text;
}

}  // namespace ctl::bus_errors
