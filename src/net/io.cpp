#include "net/io.h"

namespace velnor::net {

IoRuntime::IoRuntime(int threads) : ctx_(threads), work_(boost::asio::make_work_guard(ctx_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoRuntime::~IoRuntime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace velnor::net

#include "core/app.h"

namespace velnor {

std::shared_ptr<net::IoRuntime> App::io() {
  std::lock_guard lk(ioMu_);
  if (!io_) io_ = std::make_shared<net::IoRuntime>(1);
  return io_;
}

}  // namespace velnor
