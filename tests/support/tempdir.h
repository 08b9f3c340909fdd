// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace velnor::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes a symbolic link at `at` naming `target`, as someone who can write the folder would plant
// one. False where the build can't make links at all (the Windows build's library has no call for
// it, and Wine makes none), so that a test can say so and go on; any other failure fails the test.
bool plantSymlink(const std::filesystem::path& target, const std::filesystem::path& at);

// The whole content of a file ("" when it can't be read), and writing one.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content);

}  // namespace velnor::test
