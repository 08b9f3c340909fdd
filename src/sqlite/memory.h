// The engine's memory, counted by whom it serves. From the first connection on, every block the
// engine allocates is booked on the ledger of the MemoryScope in force on the allocating thread,
// and goes back to that ledger when it is freed, on whatever thread. Blocks made outside any scope
// are booked nowhere and never refused: that is the server's own work (backups, creating the
// database). The page cache makes no bulk allocation ahead of its pages, so a connection holds
// only the pages it has read.
//
// A scope stands for one request. What its thread allocates (less what it frees) is booked on the
// ledger ahead, 64 KiB at a time while it stays within `small`; past that the scope books its
// whole `bound` at once, so a request that has been let past `small` can always finish within its
// bound, and a request beyond its bound fails however much the ledger has. What the scope booked
// and didn't keep goes back when it ends. When the ledger has no room for the
// whole bound the scope waits for it up to `wait` (cut short by `stop`), but only at an allocation
// of 64 KiB or more: the engine holds none of its process-wide locks around those, and the scopes
// that hold their bound never wait, so a wait ends as soon as one of them has finished. A refused
// allocation fails, and the statement with it; the scope remembers which bound refused, and Conn's
// errors say so. book() and unbook() count memory the thread holds outside the engine (an
// answer's buffer) the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/budget.h"

namespace velnor::sqlite {

class MemoryScope {
 public:
  enum class Refusal { none, ledger, own };

  // Scopes nest; the innermost is in force on its thread. `stop` must outlive the scope; whoever
  // sets it calls the ledger's wake().
  MemoryScope(Budget& ledger, std::int64_t small, std::int64_t bound, std::chrono::nanoseconds wait = {},
              const std::atomic<bool>* stop = nullptr);
  ~MemoryScope();  // gives back what it booked ahead and didn't use
  MemoryScope(const MemoryScope&) = delete;
  MemoryScope& operator=(const MemoryScope&) = delete;

  bool book(std::int64_t n);
  void unbook(std::int64_t n);

  Budget& ledger() const { return *ledger_; }
  // The bound that refused the last refused allocation.
  Refusal refusal() const { return refusal_; }
  // What the thread holds now above what it held when the scope began (negative when it freed
  // more); what it booked ahead is not counted.
  std::int64_t added() const { return added_; }
  // What it has booked on the ledger so far, ahead of use.
  std::int64_t booked() const { return ahead_; }

  // The scope in force on this thread, or none.
  static MemoryScope* current();

 private:
  Budget* ledger_;
  std::int64_t small_;
  std::int64_t bound_;
  std::chrono::nanoseconds wait_;
  const std::atomic<bool>* stop_;
  std::int64_t added_ = 0;
  std::int64_t ahead_ = 0;  // booked on the ledger: added_ may grow to it without asking
  Refusal refusal_ = Refusal::none;
  MemoryScope* outer_;
};

// Installs the counting allocator; Conn::Open calls it before its first connection. False when
// the engine was in use already (then nothing is counted or refused, for the whole process).
bool CountMemory();

}  // namespace velnor::sqlite
