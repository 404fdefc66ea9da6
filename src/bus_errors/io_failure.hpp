// An I/O failure: a system error number, or a failure the client itself noticed.
#pragma once

#include <string>

namespace ctl {

struct IoFailure {
  int os_error = 0;     // the errno value; 0 for a client-made failure
  std::string message;  // the client's own text when os_error is 0

  static IoFailure system(int errnum) { return {errnum, {}}; }
  static IoFailure client(std::string text) { return {0, std::move(text)}; }
};

}  // namespace ctl
