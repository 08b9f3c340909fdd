/*
 * Keeps run() going while idle; destruction abandons pending handlers, so never destroy it from
 * its own threads.
 */
#include "net/io.h"

namespace velnor::net {

IoRuntime::IoRuntime(int threads) : work_(boost::asio::make_work_guard(ctx_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoRuntime::~IoRuntime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace velnor::net
