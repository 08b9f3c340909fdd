/*
 * Gives a test a folder of its own under the system's temporary one, deletes it on destruction
 * without reporting failures, and has helpers that plant links and read or write whole files byte
 * for byte.
 */
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace velnor::test {

TempDir::TempDir() {
  static std::atomic<unsigned> seq{0};
  std::random_device rd;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() /
             ("velnor-test-" + std::to_string(rd()) + "-" + std::to_string(seq++));
    std::error_code ec;
    // False without an error when the folder already exists, so a name in use is never shared: the
    // loop draws another.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Added before the iterator moves on, since its next step goes into this folder and would fail
    // without read and search rights.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

bool plantSymlink(const std::filesystem::path& target, const std::filesystem::path& at) {
  std::error_code ec;
  std::filesystem::create_symlink(target, at, ec);
  if (ec == std::errc::function_not_supported) return false;
  EXPECT_FALSE(ec) << "planting a link at " << at << ": " << ec.message();
  return !ec;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace velnor::test
