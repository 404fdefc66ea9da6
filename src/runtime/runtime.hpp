// The asynchronous run time: an Asio I/O context driven by one worker thread
// per available processor, plus a pool for blocking work whose threads start
// only on demand. The main thread never runs the context; it sleeps in the
// client's calls until a worker hands it their result (client/oneshot.hpp).
// Asio stays behind this header, out of the files that include it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/result.hpp"

namespace asio {
class io_context;
}  // namespace asio

namespace ctl::runtime {

struct ParallelismSources;

// What the run time cannot report to a caller, since none is waiting: the
// process must end. The handler given to create() words it and ends the
// process; it must not return.
namespace fault {
struct ThreadException {            // an exception escaped a run-time thread
  std::optional<std::string> what;  // its text, if it was a std::exception
};
struct CannotStop {  // the reactor could not be woken to stop
  int os_error = 0;
};
}  // namespace fault
using RuntimeFault = std::variant<fault::ThreadException, fault::CannotStop>;
using RuntimeFaultHandler = void (*)(const RuntimeFault& fault);

class Runtime {
 public:
  // Fails with the system error number when a descriptor or a thread cannot
  // be had.
  static common::Result<std::unique_ptr<Runtime>, int> create(RuntimeFaultHandler on_fault);
  // The same with the processors counted from these sources.
  static common::Result<std::unique_ptr<Runtime>, int> create(RuntimeFaultHandler on_fault,
                                                              const ParallelismSources& sources);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io();

  // The worker threads running io(), until shutdown.
  std::size_t workers() const;

  // Runs job on a thread of the blocking pool; returns false (and runs
  // nothing) when no thread could be started.
  bool spawn_blocking(std::function<void()> job);

  // Cancels what is still pending and joins every thread of the run time.
  // A worker asleep in the reactor is woken by the reactor's own means; when
  // that wake-up is lost (Asio ignores a failure of it), a descriptor that is
  // already readable is registered with the reactor, which wakes it for sure.
  void shutdown();

  struct Parts;

 private:
  explicit Runtime(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace ctl::runtime
