#pragma once
// The SQLite layer's error inside an Error value, for the tests' checks of its fields.

#include <stdexcept>

#include "base/error.h"
#include "sqlite/sqlite.h"

namespace velnor::test {

inline const sqlite::Err& errOf(const velnor::Error& e) {
  const sqlite::Err* se = errorAs<sqlite::Err>(e);
  if (!se) throw std::logic_error("no sqlite::Err in: " + e.text());
  return *se;
}

}  // namespace velnor::test
