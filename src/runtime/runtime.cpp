#include "runtime/runtime.hpp"

#include <asio/detail/reactor.hpp>
#include <cerrno>
#include <system_error>

#include "runtime/parallelism.hpp"

namespace ctl {

Result<std::unique_ptr<Runtime>, int> Runtime::create() {
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    // Start the I/O and timer driver now rather than at first use, so that a
    // missing descriptor is a failure to build the run time, not of a socket.
    asio::use_service<asio::detail::reactor>(rt->io_);
    rt->work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        rt->io_.get_executor());
    const std::size_t threads = available_parallelism();
    rt->workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
    }
  } catch (const std::system_error& e) {  // asio::system_error is the same type
    rt->shutdown();
    return fail(e.code().value());
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn_blocking(std::function<void()> job) {
  std::lock_guard lock(blocking_mutex_);
  try {
    blocking_.emplace_back(std::move(job));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(blocking_mutex_);
    blocking.swap(blocking_);
  }
  for (auto& t : blocking) {
    if (t.joinable()) t.join();
  }
}

}  // namespace ctl
