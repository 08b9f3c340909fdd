// The process's network thread: one io_context run by one thread (the App's; tests may ask for
// more). All socket I/O runs on it asynchronously; nothing that blocks may run there. Only network
// code includes this.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

namespace velnor::net {

class IoRuntime {
 public:
  explicit IoRuntime(int threads = 1);
  ~IoRuntime();  // stops the context and joins its threads
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velnor::net
