#include "support/gatedtransport.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace velnor::test {

namespace asio = boost::asio;
using boost::system::error_code;

// What waits at the gate for one wrapped transport. Shared with the gate's posted wake-ups, which
// may come after the transport has gone: `inner` is null from then on. Locked because the
// transport may be destroyed on another thread than its executor's.
struct TransportGate::Port {
  Port(std::shared_ptr<TransportGate> g, net::Transport* t) : gate(std::move(g)), inner(t) {}

  // Sends on what the gate no longer holds back. Under `mu`, on the executor.
  void pass() {
    if (!inner || closed) return;
    if (readDone && !gate->readsHeld()) inner->readSome(readBuffers, std::move(readDone));
    if (writeDone && !gate->writesHeld()) inner->writeSome(writeBuffers, std::move(writeDone));
  }

  std::shared_ptr<TransportGate> gate;
  std::mutex mu;
  net::Transport* inner;
  bool closed = false;
  net::Transport::ReadBuffers readBuffers;
  net::IoHandler readDone;  // the read waiting at the gate, if any
  net::Transport::WriteBuffers writeBuffers;
  net::IoHandler writeDone;
};

namespace {

class GatedTransport final : public net::Transport {
 public:
  GatedTransport(std::shared_ptr<TransportGate::Port> port, std::unique_ptr<net::Transport> inner)
      : Transport(inner->executor()), port_(std::move(port)), inner_(std::move(inner)) {}

  ~GatedTransport() override {
    std::lock_guard lk(port_->mu);
    port_->inner = nullptr;
    // Dropped while their handler slots still exist.
    port_->readDone = {};
    port_->writeDone = {};
  }

  void dial(const net::Endpoint& ep, std::function<Error()> aborted, std::function<void(Error)> done) override {
    inner_->dial(ep, std::move(aborted), std::move(done));
  }
  void handshake(net::IoHandler done) override { inner_->handshake(std::move(done)); }
  void teardown(boost::beast::role_type role, net::IoHandler done) override { inner_->teardown(role, std::move(done)); }
  void shutdown(net::IoHandler done) override { inner_->shutdown(std::move(done)); }

  void readSome(const ReadBuffers& buffers, net::IoHandler done) override {
    std::lock_guard lk(port_->mu);
    port_->readBuffers = buffers;
    port_->readDone = std::move(done);
    port_->pass();
  }

  void writeSome(const WriteBuffers& buffers, net::IoHandler done) override {
    std::lock_guard lk(port_->mu);
    port_->writeBuffers = buffers;
    port_->writeDone = std::move(done);
    port_->pass();
  }

  void close() override {
    std::lock_guard lk(port_->mu);
    port_->closed = true;
    inner_->close();
    for (net::IoHandler* h : {&port_->readDone, &port_->writeDone}) {
      if (!*h) continue;
      asio::post(executor(), [h = std::move(*h)]() mutable { h(asio::error::operation_aborted, 0); });
    }
  }

 private:
  std::shared_ptr<TransportGate::Port> port_;
  std::unique_ptr<net::Transport> inner_;
};

}  // namespace

std::unique_ptr<net::Transport> TransportGate::wrap(std::unique_ptr<net::Transport> inner) {
  auto port = std::make_shared<Port>(shared_from_this(), inner.get());
  {
    std::lock_guard lk(mu_);
    std::erase_if(ports_, [](const std::weak_ptr<Port>& p) { return p.expired(); });
    ports_.push_back(port);
  }
  return std::make_unique<GatedTransport>(std::move(port), std::move(inner));
}

void TransportGate::holdReads(bool on) {
  reads_ = on;
  if (!on) letGo();
}

void TransportGate::holdWrites(bool on) {
  writes_ = on;
  if (!on) letGo();
}

void TransportGate::letGo() {
  std::lock_guard lk(mu_);
  for (const auto& weak : ports_) {
    auto port = weak.lock();
    if (!port) continue;
    net::Transport::Executor ex;
    {
      std::lock_guard plk(port->mu);
      if (!port->inner) continue;
      ex = port->inner->executor();
    }
    asio::post(ex, [port] {
      std::lock_guard plk(port->mu);
      port->pass();
    });
  }
}

}  // namespace velnor::test
