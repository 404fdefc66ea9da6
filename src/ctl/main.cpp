// ctl: shows the Karsell daemon's video-memory status.
//
// One road: reopen closed standard descriptors, ignore SIGPIPE, keep every
// thread on one heap, build the run time, run the main task on this thread,
// then shut the run time down. A connect or query failure prints its line(s)
// and exits with 1 at once, the workers still running; a failed write, a run
// time that cannot be built or an exception nothing expected ends with 101
// after an orderly release.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "bus_errors/bus_error_text.hpp"
#include "common/output.hpp"
#include "common/result.hpp"
#include "ctl/startup.hpp"
#include "query/query_status.hpp"
#include "report/print_report.hpp"
#include "runtime/runtime.hpp"

namespace ctl {
namespace {

constexpr int kStatusFailure = 1;
constexpr int kStatusAbnormal = 101;

// The diagnostic of an abnormal end; if standard error is gone too, it is lost.
void diagnose(const std::string& what) {
  [[maybe_unused]] auto ignored = common::write_text(2, "ctl: " + what + "\n");
}

std::string failed_printing(const char* stream, int errnum) {
  return std::string("failed printing to ") + stream + ": " + bus_errors::os_error_text(errnum);
}

// Exit now, from this thread, with the workers still live: nothing is torn
// down under their feet. Standard output is unbuffered, so nothing is lost.
[[noreturn]] void failure_end() { ::_exit(kStatusFailure); }

// Writes the failure lines; returns only when a write failed.
int report_failure(const char* what, const client::BusError& error, bool with_hint) {
  const std::string line =
      std::string("error: ") + what + ": " + bus_errors::bus_error_text(error) + "\n";
  if (auto w = common::write_text(2, line); !w) {
    diagnose(failed_printing("stderr", w.error()));
    return kStatusAbnormal;
  }
  if (with_hint) {
    if (auto w = common::write_text(2, "Is talvik-karsell running?\n"); !w) {
      diagnose(failed_printing("stderr", w.error()));
      return kStatusAbnormal;
    }
  }
  failure_end();
}

int main_task(runtime::Runtime& runtime) {
  query::QueryOutcome outcome = query::query_status(runtime);
  if (auto* f = std::get_if<query::ConnectFailure>(&outcome)) {
    return report_failure("cannot connect to system bus", f->error, false);
  }
  if (auto* f = std::get_if<query::QueryFailure>(&outcome)) {
    return report_failure("cannot query daemon", f->error, true);
  }
  auto& status = std::get<query::DaemonStatus>(outcome);
  auto printed = report::print_report(status.snapshot, 1);
  if (!printed) diagnose(failed_printing("stdout", printed.error()));
  // Released here, in order: the snapshot, then the connection.
  status.snapshot = {};
  status.connection.reset();
  return printed ? 0 : kStatusAbnormal;
}

// What the run time cannot hand to a caller ends the process here.
[[noreturn]] void on_runtime_fault(const runtime::RuntimeFault& fault) {
  std::visit(common::overloaded{
                 [](const runtime::fault::ThreadException& e) {
                   diagnose(e.what ? "unexpected failure on a run-time thread: " + *e.what
                                   : std::string("unexpected failure on a run-time thread"));
                 },
                 [](const runtime::fault::CannotStop& e) {
                   diagnose("cannot stop the run time: " + bus_errors::os_error_text(e.os_error));
                 },
             },
             fault);
  ::_exit(kStatusAbnormal);
}

// An exception that nothing below expected: the abnormal end's diagnostic.
std::string unexpected_text(const std::exception& e) {
  if (const auto* s = dynamic_cast<const std::system_error*>(&e);
      s != nullptr && (s->code().category() == std::system_category() ||
                       s->code().category() == std::generic_category())) {
    return "unexpected failure: " + bus_errors::os_error_text(s->code().value());
  }
  return std::string("unexpected failure: ") + e.what();
}

}  // namespace
}  // namespace ctl

int main() {
  ctl::reopen_standard_descriptors();
  ctl::ignore_sigpipe();
  ctl::share_one_heap();

  std::unique_ptr<ctl::runtime::Runtime> runtime;
  try {
    auto created = ctl::runtime::Runtime::create(&ctl::on_runtime_fault);
    if (!created) {
      ctl::diagnose("Failed building the Runtime: " +
                    ctl::bus_errors::os_error_text(created.error()));
      return ctl::kStatusAbnormal;
    }
    runtime = std::move(*created);
    const int status = ctl::main_task(*runtime);
    runtime->shutdown();
    return status;
  } catch (const std::exception& e) {
    ctl::diagnose(ctl::unexpected_text(e));
  } catch (...) {
    ctl::diagnose("unexpected failure");
  }
  // Unwinding has released the main task and its connection; the run time
  // goes as at the normal end.
  if (runtime) runtime->shutdown();
  return ctl::kStatusAbnormal;
}
