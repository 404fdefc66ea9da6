/*
 * Words the three ways of getting no address from the ibus program, each by a fixed prefix and the
 * text of its cause.
 */
#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "common/result.hpp"

namespace ctl::bus_errors {

std::string ibus_failure_text(const client::IbusFailure& failure) {
  using namespace client::ibus_fault;
  return std::visit(common::overloaded{
                        [](const NotStarted& e) {
                          return "Failed to execute ibus command: " + os_error_text(e.os_error);
                        },
                        [](const Failed& e) {
                          // Takes the raw wait status, not an exit code, so that death by a signal
                          // is told apart: exit code 1 gives "ibus terminated with code: exit
                          // status: 1".
                          return "ibus terminated with code: " + exit_status_text(e.wait_status);
                        },
                        [](const OutputNotUtf8& e) {
                          return "Unable to parse ibus output as UTF-8: " +
                                 utf8_error_text(e.error);
                        },
                    },
                    failure);
}

}  // namespace ctl::bus_errors
