#include "relay/exec.h"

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
  return sqlite::makeErr(23, phrase + " is not allowed on a clinic server", true);
}

void appendColumn(std::string& out, const sqlite::Stmt& st, int col) {
  switch (st.Type(col)) {
    case sqlite::kInteger: appendInt(out, st.Int64(col)); break;
    case sqlite::kFloat: appendFloat(out, st.Float64(col)); break;
    case sqlite::kText: appendString(out, st.TextView(col)); break;
    case sqlite::kBlob: appendBlob(out, st.BytesView(col)); break;
    default: out += "null"; break;
  }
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
  auto values = decodeParams(r.P);
  if (!values) return values.error();
  if (auto err = st.Bind(*values)) return err;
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
      if (rows) out += ',';
      out += '[';
      for (int i = 0; i < cols; ++i) {
        if (i) out += ',';
        appendColumn(out, st, i);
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
    for (std::size_t k = 0; k < r.PS.size(); ++k) {
      if (k) st.Reset();
      auto values = decodeParams(r.PS[k]);
      if (!values) return values.error();
      if (auto err = st.Bind(*values)) return err;
      for (;;) {
        auto row = st.Step();
        if (!row) return row.error();
        if (!*row) break;
      }
      if (count) total += c.Changes();
    }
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
