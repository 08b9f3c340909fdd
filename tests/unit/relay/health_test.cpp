// When records.db counts as unwell, and when as well again, by the failures and successes told.
#include "relay/health.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sqlite/sqlite.h"

namespace velnor::relay {
namespace {

// One call to note() and the log line it must give back. A non-zero code is a SQLite result code,
// basic or extended, and wrote tells whether the statement was a write.
struct Step {
  int code;  // 0: a success
  bool wrote;
  std::string said;  // the log line, or empty for none
};

// Steps of a case share one RecordsHealth, so their order matters. In the first case a read-only
// failure is said once, its repeats stay silent, a successful read changes nothing and the first
// successful write ends it.
TEST(RecordsHealth, BeginsOnceAndEndsByWhatProvesIt) {
  const std::string ro = "records.db can't be used: attempt to write a readonly database (/d/records.db)";
  const std::string full = "records.db can't be used: database or disk is full (/d/records.db)";
  const std::string io = "records.db can't be used: disk I/O error (/d/records.db)";
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"read-only: a read proves nothing, a write ends it",
       {{8, false, ro}, {8, false, ""}, {1032, false, ""}, {0, false, ""},
        {0, true, "records.db works again (attempt to write a readonly database before)"}, {0, true, ""}}},
      {"full, then read-only: each kind said", {{13, false, full}, {8, false, ro}, {0, true, "records.db works again (attempt to write a readonly database before)"}}},
      {"an I/O error ends with any success", {{266, false, io}, {0, false, "records.db works again (disk I/O error before)"}}},
      {"a statement's own failure says nothing", {{19, false, ""}, {1, false, ""}, {5, false, ""}, {0, true, ""}}},
  };
  // 1032 is 4 * 256 + 8, an extended form of 8, so it must count as the same trouble and not be
  // said anew. A code used in a step needs its text here, as at() throws for a missing one.
  const std::map<int, std::string> texts = {{8, "attempt to write a readonly database"},
                                            {1032, "attempt to write a readonly database"},
                                            {13, "database or disk is full"},
                                            {266, "disk I/O error"},
                                            {19, "UNIQUE constraint failed: t.v"},
                                            {1, "no such table: x"},
                                            {5, "database is locked"}};
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    RecordsHealth h("/d/records.db");
    for (const auto& st : steps) {
      const Error err = st.code == 0 ? Error() : sqlite::makeErr(st.code, texts.at(st.code), false);
      // No line and an empty line compare alike here.
      EXPECT_EQ(h.note(err, st.wrote).value_or(""), st.said) << st.code;
    }
  }
}

}  // namespace
}  // namespace velnor::relay
