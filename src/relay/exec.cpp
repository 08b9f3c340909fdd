#include "relay/exec.h"

#include <algorithm>
#include <string_view>

#include "relay/values.h"
#include "store/policy.h"

namespace velnor::relay {
namespace {

std::string_view idOf(const request& r) { return r.ID ? std::string_view(*r.ID) : std::string_view("null"); }

// The refusal of a statement by its first word, before anything is prepared.
Error refused(const std::string& sql) {
  const std::string phrase = store::refuseStatement(sql);
  if (phrase.empty()) return {};
  return sqlite::refusal(phrase, true);
}

// Room for `more` bytes. Once an answer passes 1 MiB its buffer takes the whole limit at once
// (and a little for the closing bytes): its pages are only touched as they are written, while
// growing it by doubling would hold two copies of it near the limit.
void makeRoom(std::string& out, std::size_t more) {
  constexpr std::size_t kBig = 1 << 20, kTail = 64;
  if (out.capacity() - out.size() >= more || out.size() + more <= kBig) return;
  out.reserve(std::max(maxAnswer + kTail, out.size() + more));
}

// Appends one column; false when the answer can't stay within maxAnswer with it. A blob's
// encoded size follows from its length, and a text's is at least its length and two quotes (its
// exact size is counted only when escapes could decide), so a value that can't fit is refused
// before a byte of it is encoded.
bool appendColumn(std::string& out, const sqlite::Stmt& st, int col) {
  switch (st.Type(col)) {
    case sqlite::kInteger: appendInt(out, st.Int64(col)); break;
    case sqlite::kFloat: appendFloat(out, st.Float64(col)); break;
    case sqlite::kText: {
      const std::string_view text = st.TextView(col);
      const std::size_t least = text.size() + 2;
      if (out.size() + least > maxAnswer) return false;
      std::size_t size = least;
      if (out.size() + 6 * text.size() + 2 > maxAnswer) {
        size = stringSize(text);
        if (out.size() + size > maxAnswer) return false;
      }
      makeRoom(out, size);
      appendString(out, text);
      break;
    }
    case sqlite::kBlob: {
      const std::string_view bytes = st.BytesView(col);
      const std::size_t size = blobSize(bytes.size());
      if (out.size() + size > maxAnswer) return false;
      makeRoom(out, size);
      appendBlob(out, bytes);
      break;
    }
    default: out += "null"; break;
  }
  return true;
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

}  // namespace

Result<std::string> runExec(sqlite::Conn& c, const request& r) {
  if (auto err = refused(r.SQL)) return err;
  auto prepared = c.Prepare(r.SQL);
  if (!prepared) return prepared.error();
  sqlite::Stmt& st = *prepared;

  std::string out;
  out += "{\"id\":";
  out += idOf(r);
  if (st.empty()) {
    out += ",\"ok\":true,\"cols\":null,\"rows\":[],\"n\":-1,\"last\":null}";
    return out;
  }
  if (auto err = bindParams(st, r.P)) return err;
  const auto kind = store::statementKind(r.SQL, st.Readonly());

  out += ",\"ok\":true,\"cols\":";
  std::int64_t n = -1;
  const int cols = st.ColumnCount();
  if (cols != 0) {
    out += '[';
    for (int i = 0; i < cols; ++i) {
      if (i) out += ',';
      appendString(out, st.ColumnName(i));
    }
    out += "],\"rows\":[";
    std::int64_t rows = 0;
    for (;;) {
      auto row = st.Step();
      if (!row) return row.error();
      if (!*row) break;
      makeRoom(out, 64);
      if (rows) out += ',';
      out += '[';
      for (int i = 0; i < cols; ++i) {
        if (i) out += ',';
        if (!appendColumn(out, st, i)) return errTooLarge();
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
  out += ",\"n\":";
  appendInt(out, n);
  out += ",\"last\":";
  if (kind.reportLast) {
    appendInt(out, c.LastInsertRowid());
    out += '}';
  } else {
    out += "null}";
  }
  st.Finalize();
  // A large answer was given the whole limit while it was written; once the engine's rows are
  // gone, hand it on in a buffer of its own size, so queued answers don't keep the rest.
  if (out.capacity() > 2 * out.size()) out.shrink_to_fit();
  return out;
}

Result<std::string> runMany(sqlite::Conn& c, const request& r) {
  if (auto err = refused(r.SQL)) return err;
  auto prepared = c.Prepare(r.SQL);
  if (!prepared) return prepared.error();
  sqlite::Stmt& st = *prepared;

  std::int64_t total = 0;
  if (!st.empty()) {
    const bool count = store::statementKind(r.SQL, st.Readonly()).countChanges;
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
