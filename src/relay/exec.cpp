#include "relay/exec.h"

#include <algorithm>
#include <string_view>

#include "relay/values.h"
#include "sqlite/scan.h"
#include "sqlite/memory.h"
#include "store/policy.h"

namespace velnor::relay {
namespace {

std::string_view idOf(const request& r) { return r.ID ? std::string_view(*r.ID) : std::string_view("null"); }

// The refusal of a statement by its first word, before anything is prepared.
Error refused(std::string_view word) {
  const std::string phrase = store::refuseWord(word);
  if (phrase.empty()) return {};
  return sqlite::refusal(phrase, true);
}

// The answer's room was refused: past the request's own bound no try again can help, so that
// isn't "busy".
Error noRoom() {
  const auto* s = sqlite::MemoryScope::current();
  if (s && s->refusal() == sqlite::MemoryScope::Refusal::own) return sqlite::memoryRefused();
  return errAtMemoryLimit();
}

// Enough for a number, a null or the bytes between values and after the last row.
constexpr std::size_t kShort = 64;

// The answer's buffer, which grows only here. With a `room` to go to, its bytes are booked on
// the thread's memory scope before they are written, and the finished answer's booking passes to
// `room`. Once an answer passes 1 MiB its buffer takes the whole limit at once (and a little for
// the closing bytes): its pages are only touched as they are written, while growing it by
// doubling would hold two copies of it near the limit.
class Answer {
 public:
  explicit Answer(Budget::Hold* room) : room_(room), scope_(room ? sqlite::MemoryScope::current() : nullptr) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  // An answer given up gives its booking back with its buffer.
  ~Answer() {
    if (scope_ && booked_) scope_->unbook(booked_);
  }

  std::string out;

  // Room for `more` bytes; false when the ledger has none.
  bool room(std::size_t more) {
    const std::size_t need = out.size() + more;
    if (scope_ && need > booked_) {
      const std::size_t want = std::max({need, booked_ + booked_ / 4, 4 * kShort});
      if (!scope_->book(static_cast<std::int64_t>(want - booked_))) return false;
      booked_ = want;
    }
    if (out.capacity() - out.size() >= more) return true;
    out.reserve(need <= kBig ? std::max(need, 2 * out.capacity()) : std::max(maxAnswer + kTail, need));
    return true;
  }

  // The finished answer. A small one moves on in a buffer of its own size. A large one keeps the
  // buffer it was written in: mapped on its own, it holds only the pages written, so the rest of
  // the limit costs nothing while it waits to go out, and copying it to a buffer of its size would
  // hold it twice and touch every page again. Its booking is what it holds: a buffer of the heap
  // takes its whole capacity, a large one only the pages written.
  std::string finish() {
    const bool whole = out.capacity() >= maxAnswer;  // given the whole limit at once
    if (!whole && out.capacity() > 2 * out.size()) out.shrink_to_fit();
    if (scope_) {
      const std::size_t holds = out.capacity() < kBig ? out.capacity() : out.size();
      if (holds < booked_) {
        scope_->unbook(static_cast<std::int64_t>(booked_ - holds));
        booked_ = holds;
      } else if (holds > booked_ && scope_->book(static_cast<std::int64_t>(holds - booked_))) {
        booked_ = holds;  // refused, the allocator's rounding stays unbooked
      }
      room_->adopt(static_cast<std::int64_t>(booked_));
      booked_ = 0;
    }
    return std::move(out);
  }

 private:
  static constexpr std::size_t kBig = 1 << 20, kTail = 64;
  Budget::Hold* room_;
  sqlite::MemoryScope* scope_;
  std::size_t booked_ = 0;
};

// Appends one column: errTooLarge when the answer can't stay within maxAnswer with it. A blob's
// encoded size follows from its length, and a text's is at least its length and two quotes (its
// exact size is counted only when escapes could decide), so a value that can't fit is refused
// before a byte of it is encoded.
Error appendColumn(Answer& a, const sqlite::Stmt& st, int col) {
  std::string& out = a.out;
  switch (st.Type(col)) {
    case sqlite::kText: {
      const std::string_view text = st.TextView(col);
      const std::size_t least = text.size() + 2;
      if (out.size() + least > maxAnswer) return errTooLarge();
      std::size_t size = least;
      if (out.size() + 6 * text.size() + 2 > maxAnswer) {
        size = stringSize(text);
        if (out.size() + size > maxAnswer) return errTooLarge();
      }
      if (!a.room(size)) return noRoom();
      appendString(out, text);
      return {};
    }
    case sqlite::kBlob: {
      const std::string_view bytes = st.BytesView(col);
      const std::size_t size = blobSize(bytes.size());
      if (out.size() + size > maxAnswer) return errTooLarge();
      if (!a.room(size)) return noRoom();
      appendBlob(out, bytes);
      return {};
    }
    default: break;
  }
  if (!a.room(kShort)) return noRoom();
  switch (st.Type(col)) {
    case sqlite::kInteger: appendInt(out, st.Int64(col)); break;
    case sqlite::kFloat: appendFloat(out, st.Float64(col)); break;
    default: out += "null"; break;
  }
  return {};
}

// Binds the parameter list to the statement. The count is tested against the number of elements
// the message held, and a list longer than any statement can take was never kept, so it costs no
// memory here. Texts are bound where the request holds them and other values are decoded one at
// a time and moved into the statement, so no value is copied twice. A value that can't be
// decoded is still the failure reported first, before a wrong count or a failed bind.
Error bindParams(sqlite::Stmt& st, const paramList& params) {
  Error first = st.CheckCount(params.size());
  if (!params.kept()) return params.undecodable ? params.undecodable : first;
  int position = 0;
  for (const auto& v : params.values) {
    ++position;
    if (v.kind == JsonValue::String) {
      if (!first) first = st.BindText(position, v.text);
      continue;
    }
    auto value = decodeParam(v);
    if (!value) return value.error();
    if (!first) first = st.BindAt(position, std::move(value).value());
  }
  return first;
}

// A request that fails leaves nothing behind: its statement is kept for the next one only when
// it succeeded.
struct KeptOnSuccess {
  sqlite::Stmt& st;
  bool ok = false;
  ~KeptOnSuccess() {
    if (!ok) st.Discard();
  }
};

}  // namespace

Result<std::string> runExec(sqlite::Conn& c, const request& r, Budget::Hold* room) {
  const std::string_view word = sqlite::firstWord(r.SQL);
  if (auto err = refused(word)) return err;
  auto prepared = c.Prepare(r.SQL);
  if (!prepared) return prepared.error();
  sqlite::Stmt& st = *prepared;
  KeptOnSuccess kept{st};

  Answer a(room);
  std::string& out = a.out;
  const std::string_view id = idOf(r);
  if (!a.room(id.size() + kShort)) return noRoom();
  out += "{\"id\":";
  out += id;
  if (st.empty()) {
    out += ",\"ok\":true,\"cols\":null,\"rows\":[],\"n\":-1,\"last\":null}";
    kept.ok = true;
    return a.finish();
  }
  if (auto err = bindParams(st, r.P)) return err;
  const auto kind = store::statementKindOfWord(word, st.Readonly());

  out += ",\"ok\":true,\"cols\":";
  std::int64_t n = -1;
  const int cols = st.ColumnCount();
  if (cols != 0) {
    out += '[';
    for (int i = 0; i < cols; ++i) {
      const std::string_view name = st.ColumnName(i);
      if (!a.room(6 * name.size() + kShort)) return noRoom();
      if (i) out += ',';
      appendString(out, name);
    }
    out += "],\"rows\":[";
    std::int64_t rows = 0;
    for (;;) {
      auto row = st.Step();
      if (!row) return row.error();
      if (!*row) break;
      if (!a.room(kShort)) return noRoom();
      if (rows) out += ',';
      out += '[';
      for (int i = 0; i < cols; ++i) {
        if (i) out += ',';
        if (auto err = appendColumn(a, st, i)) return err;
      }
      out += ']';
      ++rows;
      if (out.size() > maxAnswer) return errTooLarge();
    }
    out += ']';
    if (kind.countChanges) n = rows;
  } else {
    for (;;) {
      auto row = st.Step();
      if (!row) return row.error();
      if (!*row) break;
    }
    out += "null,\"rows\":[]";
    if (kind.countChanges) n = c.Changes();
  }
  if (!a.room(kShort)) return noRoom();
  out += ",\"n\":";
  appendInt(out, n);
  out += ",\"last\":";
  if (kind.reportLast) {
    appendInt(out, c.LastInsertRowid());
    out += '}';
  } else {
    out += "null}";
  }
  kept.ok = true;
  st.Finalize();
  return a.finish();
}

Result<std::string> runMany(sqlite::Conn& c, const request& r) {
  const std::string_view word = sqlite::firstWord(r.SQL);
  if (auto err = refused(word)) return err;
  auto prepared = c.Prepare(r.SQL);
  if (!prepared) return prepared.error();
  sqlite::Stmt& st = *prepared;
  KeptOnSuccess kept{st};

  std::int64_t total = 0;
  if (!st.empty()) {
    const bool count = store::statementKindOfWord(word, st.Readonly()).countChanges;
    Error err;
    const bool read = r.PS.forEach([&](const paramList& list) {
      if ((err = bindParams(st, list))) return false;
      for (;;) {
        auto row = st.Step();
        if (!row) {
          err = row.error();
          return false;
        }
        if (!*row) break;
      }
      if (count) total += c.Changes();
      // Reset while the list whose texts are bound in place still exists.
      st.Reset();
      return true;
    });
    if (err) return err;
    if (!read) return Error("the parameter lists can't be read");  // checked with the message, so never
    kept.ok = true;
    st.Finalize();
  }
  std::string out;
  out += "{\"id\":";
  out += idOf(r);
  out += ",\"ok\":true,\"n\":";
  appendInt(out, total);
  out += '}';
  return out;
}

}  // namespace velnor::relay
