/*
 * Sorts a request's error into a fault of the file or disk or anything else, and keeps the present
 * fault under the mutex so that a log line is returned only when it changes.
 */
#include "relay/health.h"

#include <fmt/format.h>

#include "sqlite/sqlite.h"

namespace velnor::relay {

namespace {

constexpr int kReadOnly = 8;  // SQLITE_READONLY
constexpr int kIOErr = 10;    // SQLITE_IOERR
constexpr int kFull = 13;     // SQLITE_FULL
constexpr int kCantOpen = 14; // SQLITE_CANTOPEN

}  // namespace

std::optional<RecordsHealth::fault> RecordsHealth::faultOf(const Error& err) {
  const auto* e = errorAs<sqlite::Err>(err);
  if (!e) return std::nullopt;
  // The low byte of an extended result code is its primary code: 778 (10 + 3 * 256) gives 10.
  const int primary = e->Code & 0xff;
  if (primary != kReadOnly && primary != kIOErr && primary != kFull && primary != kCantOpen) return std::nullopt;
  return fault{primary, e->Msg};
}

std::optional<std::string> RecordsHealth::note(const Error& err, bool wrote) {
  std::lock_guard lk(mu);
  if (err) {
    const auto f = faultOf(err);
    if (!f) return std::nullopt;  // the statement's own failure says nothing of the file
    // A different code replaces the fault and is reported, with no recovery line between.
    if (now_ && now_->code == f->code) return std::nullopt;
    now_ = f;
    return fmt::format("records.db can't be used: {} ({})", f->text, file_);
  }
  if (!now_) return std::nullopt;
  const bool needsWrite = now_->code == kReadOnly || now_->code == kFull;
  if (needsWrite && !wrote) return std::nullopt;
  // Built before the reset, which destroys the text it quotes.
  std::string line = fmt::format("records.db works again ({} before)", now_->text);
  now_.reset();
  return line;
}

std::optional<RecordsHealth::fault> RecordsHealth::current() const {
  std::lock_guard lk(mu);
  return now_;
}

}  // namespace velnor::relay
