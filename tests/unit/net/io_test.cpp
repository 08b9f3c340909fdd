// The network threads: a handler that throws doesn't take the process or the other handlers with it.
#include "net/io.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/stop.h"

namespace velnor::net {
namespace {

TEST(IoRuntime, AHandlerThatThrowsIsReportedAndTheThreadRunsTheNextOnes) {
  std::mutex mu;
  std::vector<std::string> lines;
  IoRuntime io(1, [&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  boost::asio::post(io.context(), [] { throw std::runtime_error("a handler broke"); });
  WaitGroup done;
  done.add();
  boost::asio::post(io.context(), [&] { done.done(); });
  done.wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"a network handler failed: a handler broke"}));
}

}  // namespace
}  // namespace velnor::net
