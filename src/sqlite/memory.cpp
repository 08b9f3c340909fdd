#include "sqlite/memory.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

namespace velnor::sqlite {

namespace {

thread_local MemoryScope* tlsScope = nullptr;

// The smallest allocation at which a scope may wait for room (see the header).
constexpr std::int64_t kMayWait = 64 * 1024;
// What a scope books ahead at a time while it stays within `small`: most requests ask the ledger
// once, rather than at every allocation.
constexpr std::int64_t kChunk = 64 * 1024;

// In front of every block: its ledger (none outside a scope) and its size. Sixteen bytes keep the
// block as aligned as the system's allocator makes it.
struct Header {
  Budget* ledger;
  std::int64_t size;
};
static_assert(sizeof(Header) == 16);

Header* headerOf(void* p) { return static_cast<Header*>(p) - 1; }

// The thread's scope when it books on `ledger`, else none.
MemoryScope* scopeOf(const Budget* ledger) {
  MemoryScope* s = tlsScope;
  return ledger && s && &s->ledger() == ledger ? s : nullptr;
}

// The engine's allocator (sqlite3_mem_methods); a failure is a null pointer, which the engine
// turns into SQLITE_NOMEM.
void* countedAlloc(int n) {
  MemoryScope* s = tlsScope;
  if (s && !s->book(n)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + static_cast<std::size_t>(n)));
  if (!h) {
    if (s) s->unbook(n);
    return nullptr;
  }
  h->ledger = s ? &s->ledger() : nullptr;
  h->size = n;
  return h + 1;
}

void countedFree(void* p) {
  Header* h = headerOf(p);
  if (MemoryScope* s = scopeOf(h->ledger)) {
    s->unbook(h->size);
  } else if (h->ledger) {
    h->ledger->give(h->size);
  }
  std::free(h);
}

// A block stays on its own ledger whichever thread resizes it.
void* countedRealloc(void* p, int n) {
  Header* h = headerOf(p);
  Budget* ledger = h->ledger;
  MemoryScope* s = scopeOf(ledger);
  const std::int64_t grow = n - h->size;
  if (grow > 0 && ledger && !(s ? s->book(grow) : ledger->take(grow))) return nullptr;
  auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + static_cast<std::size_t>(n)));
  if (!moved) {
    if (grow > 0 && s) s->unbook(grow);
    if (grow > 0 && !s && ledger) ledger->give(grow);
    return nullptr;
  }
  if (grow < 0 && s) s->unbook(-grow);
  if (grow < 0 && !s && ledger) ledger->give(-grow);
  moved->size = n;
  return moved + 1;
}

int countedSize(void* p) { return static_cast<int>(headerOf(p)->size); }
int roundUp8(int n) { return (n + 7) & ~7; }
int noInit(void*) { return SQLITE_OK; }
void noShutdown(void*) {}

}  // namespace

MemoryScope::MemoryScope(Budget& ledger, std::int64_t small, std::int64_t bound, std::chrono::nanoseconds wait,
                         const std::atomic<bool>* stop)
    : ledger_(&ledger), small_(small), bound_(bound), wait_(wait), stop_(stop), outer_(tlsScope) {
  tlsScope = this;
}

MemoryScope::~MemoryScope() {
  ledger_->give(ahead_ - added_);
  tlsScope = outer_;
}

MemoryScope* MemoryScope::current() { return tlsScope; }

bool MemoryScope::book(std::int64_t n) {
  const std::int64_t after = added_ + n;
  if (after > bound_) {
    refusal_ = Refusal::own;
    return false;
  }
  if (after > ahead_) {
    // Within `small` the ledger is asked a chunk at a time, past it for the rest of the bound in
    // one go, or for nothing.
    const bool whole = after > small_;
    const std::int64_t want = whole ? bound_ : std::min({small_, bound_, std::max(after, ahead_ + kChunk)});
    bool booked = ledger_->take(want - ahead_);
    if (!booked && whole && n >= kMayWait && wait_.count() > 0) {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait_);
      booked = ledger_->takeOrWait(want - ahead_, until, stop_);
    }
    if (!booked) {
      refusal_ = Refusal::ledger;
      return false;
    }
    ahead_ = want;
  }
  added_ = after;
  return true;
}

// What is freed stays booked until the scope ends, for the scope's own later allocations.
void MemoryScope::unbook(std::int64_t n) { added_ -= n; }

bool CountMemory() {
  static const bool installed = [] {
    static const sqlite3_mem_methods methods{&countedAlloc, &countedFree, &countedRealloc, &countedSize,
                                             &roundUp8,     &noInit,      &noShutdown,     nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return false;
    // The ledgers count instead; the engine's own statistics would take a process-wide lock for
    // every allocation.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // No bulk allocation of cache pages ahead of use: an idle connection keeps only what it read.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  return installed;
}

}  // namespace velnor::sqlite
