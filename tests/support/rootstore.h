// The test CA among the Windows machine's trusted roots while a RootStoreEntry is alive: imported
// with the system's own reg tool, as an administrator would, and taken out again at the end.
#pragma once

#include "support/process.h"
#include "support/tempdir.h"
#include "support/testca.h"

namespace velnor::test {

class RootStoreEntry {
 public:
  // `dir` holds the registry files; it must outlive this.
  RootStoreEntry(const TestCa& ca, const TempDir& dir) : ca_(ca), dir_(dir) { imported_ = regImport(false); }
  ~RootStoreEntry() { regImport(true); }
  RootStoreEntry(const RootStoreEntry&) = delete;
  RootStoreEntry& operator=(const RootStoreEntry&) = delete;
  bool imported() const { return imported_; }

 private:
  bool regImport(bool remove) const {
    const auto file = dir_ / (remove ? "remove-ca.reg" : "add-ca.reg");
    writeFile(file, ca_.rootStoreRegFile(remove));
    Process reg("C:\\windows\\system32\\reg.exe", {"import", file.string()});
    return reg.wait() == 0;
  }
  const TestCa& ca_;
  const TempDir& dir_;
  bool imported_ = false;
};

}  // namespace velnor::test
