// Network threads: one io_context and the threads that run it, one thread unless asked for more.
// A server process has one, the App's; a console command that asks a page or the web application
// makes its own for its run. All socket I/O runs on it asynchronously; nothing that blocks may run
// there. Code that makes one includes this (and with it Asio's context); code that only passes one
// along declares the class.
//
// A handler that throws (a completion handler, or a coroutine's end that rethrows) doesn't end the
// process: its thread catches the exception, reports "a network handler failed: " and its text (to
// `report`), and goes on running the context; the other handlers are not affected. Code that has a
// better answer to its own throws catches them itself (a WebSocket connection ends with the text).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

#include "base/error.h"

namespace velnor::net {

class IoRuntime {
 public:
  explicit IoRuntime(int threads = 1, ReportFn report = nullptr);
  ~IoRuntime();  // lets go of the work guard, stops the context and joins its threads
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return ctx_; }

 private:
  void runThread();

  ReportFn report_;
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velnor::net
