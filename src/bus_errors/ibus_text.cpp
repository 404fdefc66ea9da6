#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "common/result.hpp"

namespace ctl {

std::string ibus_failure_text(const IbusFailure& failure) {
  using namespace address_fault;
  return std::visit(
      overloaded{
          [](const IbusNotStarted& e) {
            return "Failed to execute ibus command: " +
                   io_failure_text(IoFailure::system(e.os_error));
          },
          [](const IbusFailed& e) {
            return "ibus terminated with code: " + exit_status_text(e.wait_status);
          },
          [](const IbusOutputNotUtf8& e) {
            return "Unable to parse ibus output as UTF-8: " + utf8_error_text(e.error);
          },
      },
      failure);
}

}  // namespace ctl
