#include "support/readonly.h"

#include <fstream>

namespace velnor::test {

namespace fs = std::filesystem;

// On Windows the standard library's permissions set and clear the file's read-only attribute.
bool makeReadOnly(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  if (ec) return false;
  if (std::ofstream(file, std::ios::binary | std::ios::app)) {
    makeWritable(file);
    return false;
  }
  return true;
}

void makeWritable(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
}

}  // namespace velnor::test
