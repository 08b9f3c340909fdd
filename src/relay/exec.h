// Running the web application's SQL on one logical connection's restricted connection.
// runExec runs one statement once and answers its rows; runMany runs one statement once per
// parameter list and answers the total of changed rows. Both give the success answer's bytes or
// an error (sqlite::Err, errValue, errTooLarge or errAtMemoryLimit) for errClass; never a partial
// answer. Given a `room`, runExec books its answer's bytes on the thread's sqlite::MemoryScope as
// they are written and hands the finished answer's booking to `room`, which keeps it until it
// ends; without one (or without a scope) the answer is booked nowhere. Neither
// opens or ends a transaction. The checks run in a fixed order: VACUUM by its first word, then
// compiling (syntax, policy, one statement), then decoding the parameters, then their count,
// then execution. Rows are encoded straight into the answer while stepping; the statement is
// finalized on every path.
#pragma once

#include <cstddef>
#include <string>

#include "base/budget.h"
#include "base/error.h"
#include "relay/proto.h"
#include "sqlite/sqlite.h"
#include "store/policy.h"

namespace velnor::relay {

// The largest exec answer while its rows are written (64 MiB less 4 KiB); tested after each row,
// and before each text or blob is encoded, from its length. The same bound caps the values the
// engine may build on the web application's connections.
using store::maxAnswer;

Result<std::string> runExec(sqlite::Conn& c, const request& r, Budget::Hold* room = nullptr);
Result<std::string> runMany(sqlite::Conn& c, const request& r);

}  // namespace velnor::relay
