// Network threads: one io_context and the threads that run it, one thread unless asked for more.
// A server process has one, the App's; a console command that asks a page or the web application
// makes its own for its run. All socket I/O runs on it asynchronously; nothing that blocks may run
// there. Code that makes one includes this (and with it Asio's context); code that only passes one
// along declares the class.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

namespace velnor::net {

class IoRuntime {
 public:
  explicit IoRuntime(int threads = 1);
  ~IoRuntime();  // lets go of the work guard, stops the context and joins its threads
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velnor::net
