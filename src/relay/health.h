// Whether records.db itself is unwell: a failure that comes from the file or the disk under it
// (read-only, full, an I/O error, a file that can't be opened) rather than from a statement. Such
// a failure goes on failing every request until someone fixes the computer, so it is said once,
// in SQLite's own words and with the file, when it begins and once when it ends, beside the
// per-request lines. A read-only or full database ends only with a write that succeeds; the other
// kinds with any request that succeeds. Safe to use from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace velnor::relay {

class RecordsHealth {
 public:
  struct fault {
    int code = 0;      // SQLite's primary result code: 8, 10, 13 or 14
    std::string text;  // SQLite's own message
  };

  explicit RecordsHealth(std::string file) : file_(std::move(file)) {}

  // The fault `err` is, when it is one of the file's or its disk's (errorAs<sqlite::Err>).
  static std::optional<fault> faultOf(const Error& err);

  // A request (or the server's own check) on records.db failed with `err`, or succeeded (no
  // error) having written or not. Returns the log line when the state changed.
  std::optional<std::string> note(const Error& err, bool wrote);

  // The fault now; none while the records are well.
  std::optional<fault> current() const;
  const std::string& file() const { return file_; }

 private:
  const std::string file_;
  mutable std::mutex mu;  // a leaf lock
  std::optional<fault> now_;
};

}  // namespace velnor::relay
