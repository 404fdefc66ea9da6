// The asynchronous run time: an Asio I/O context driven by one worker thread
// per available processor, plus a pool for blocking work whose threads start
// only on demand. The main thread never runs the context; it blocks on
// results that the workers hand it (see Oneshot).
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/result.hpp"

namespace ctl {

class Runtime {
 public:
  // Fails with the system error number when a descriptor or a thread cannot
  // be had.
  static Result<std::unique_ptr<Runtime>, int> create();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() { return io_; }

  // Runs job on a thread of the blocking pool; returns false (and runs
  // nothing) when no thread could be started.
  bool spawn_blocking(std::function<void()> job);

  // Cancels what is still pending and joins every thread of the run time.
  // A worker asleep in the reactor is woken by the reactor's own means; when
  // that wake-up is lost (Asio ignores a failure of it), a descriptor that is
  // already readable is registered with the reactor, which wakes it for sure.
  void shutdown();

 private:
  Runtime() = default;
  static void* run_worker(void* self);
  void join_worker(pthread_t worker);
  int wake_reactor();

  asio::io_context io_{1};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<pthread_t> workers_;
  std::optional<asio::posix::stream_descriptor> wake_;  // registered by wake_reactor
  std::mutex blocking_mutex_;
  std::vector<std::thread> blocking_;
};

}  // namespace ctl
