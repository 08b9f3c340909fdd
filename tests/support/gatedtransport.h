// A transport seam for tests: a gate in front of a real transport (see net/transport.h) that can
// hold back its reads, its writes, or both. While writes are held, a write that starts doesn't
// reach the socket and never completes; while reads are held, nothing more is read off the socket.
// So a write that can't finish, or a peer that reads nothing, is made by construction, whatever
// the sockets' buffers hold and however the system splits a write.
//
// Contract:
// - One gate may front any number of transports (wrap() makes each); its holds apply to all of
//   them, to operations already waiting in front of it and to those that start later. holdReads()
//   and holdWrites() may be called from any thread and return at once; a hold applies to every
//   operation that starts after the call. An operation let go goes on to the transport below, on
//   that transport's executor, in the order of the seam's contract (one read and one write at a
//   time).
// - An operation already under way below when a hold begins completes as it would (a read takes
//   what comes first, a write what the system takes): hold before the bytes that matter go.
// - close() fails an operation waiting at the gate with operation_aborted, through the executor;
//   dial, handshake, teardown and shutdown pass straight through.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "net/transport.h"

namespace velnor::test {

class TransportGate : public std::enable_shared_from_this<TransportGate> {
 public:
  static std::shared_ptr<TransportGate> make() { return std::shared_ptr<TransportGate>(new TransportGate()); }

  // `inner` behind this gate, on its executor.
  std::unique_ptr<net::Transport> wrap(std::unique_ptr<net::Transport> inner);

  void holdReads(bool on);
  void holdWrites(bool on);
  bool readsHeld() const { return reads_.load(); }
  bool writesHeld() const { return writes_.load(); }

  struct Port;  // one wrapped transport's waiting operations (gatedtransport.cpp)

 private:
  TransportGate() = default;
  void letGo();  // has every wrapped transport look again at what waits

  std::atomic<bool> reads_{false}, writes_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Port>> ports_;
};

}  // namespace velnor::test
