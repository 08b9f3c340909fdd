#include "net/io.h"

namespace velnor::net {

IoRuntime::IoRuntime(int threads, ReportFn report)
    : report_(std::move(report)), ctx_(threads), work_(boost::asio::make_work_guard(ctx_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { runThread(); });
}

IoRuntime::~IoRuntime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

void IoRuntime::runThread() {
  for (;;) {
    try {
      ctx_.run();  // returns once stopped
      return;
    } catch (...) {
      // The context may be run again at once (Asio lets the thread that saw a handler throw rejoin).
      reportLine(report_, "a network handler failed: " + exceptionText(std::current_exception()));
    }
  }
}

}  // namespace velnor::net
