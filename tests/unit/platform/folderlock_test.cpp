// The data folder's lock within one process: each FolderLock is an open file of its own, so a
// second one here stands for a second server.
#include "platform/folderlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <system_error>

#include "support/tempdir.h"

namespace velnor {
namespace {

using platform::FolderLock;

// The note of the holder that made `take` fail, or why it didn't fail that way.
std::string refusedWith(const std::string& dir) {
  auto second = FolderLock::take(dir, "second");
  if (second) return "taken";
  const auto* held = errorAs<platform::lockHeld>(second.error());
  return held ? held->note : "failed: " + second.error().text();
}

// Other names of the same folder; a symbolic link to it goes into `links`.
std::vector<std::string> otherSpellings(const test::TempDir& dir, const test::TempDir& links) {
#ifdef _WIN32
  (void)links;
  std::string upper = dir.str(), slashes = dir.str();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  return {upper, slashes + "/"};
#else
  std::filesystem::create_directory_symlink(dir.path(), links / "data");
  return {dir.str() + "/./", (links / "data").string()};
#endif
}

TEST(FolderLock, OneHolderWhateverTheSpellingUntilItLetsGo) {
  test::TempDir dir, links;
  EXPECT_FALSE(platform::isFolderLocked(dir.str()));
  EXPECT_FALSE(std::filesystem::exists(dir / "velnor-server.lock")) << "asking creates nothing";

  auto first = FolderLock::take(dir.str(), "1.0.10");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(platform::isFolderLocked(dir.str()));
  EXPECT_EQ(refusedWith(dir.str()), "1.0.10") << "asking didn't end the lock";
  for (const auto& other : otherSpellings(dir, links)) {
    EXPECT_TRUE(platform::isFolderLocked(other)) << other;
    EXPECT_EQ(refusedWith(other), "1.0.10") << other;
  }

  first->reset();
  EXPECT_FALSE(platform::isFolderLocked(dir.str()));
  auto next = FolderLock::take(dir.str(), "1.0.4");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(refusedWith(dir.str()), "1.0.4") << "a shorter note ends at its own line end";
}

// Whoever may write the folder may delete the lock file, or rename another over it, while a
// server runs (on Windows the system refuses both): the lock still holds, and a second taker is
// refused until the holder lets go.
TEST(FolderLock, HoldsWhateverBecomesOfTheFile) {
  test::TempDir dir;
  const auto file = dir / "velnor-server.lock";
  const std::function<void(std::error_code&)> swaps[] = {
      [&](std::error_code& ec) { std::filesystem::remove(file, ec); },
      [&](std::error_code& ec) {
        test::writeFile(dir / "planted", "9.9.9\n");
        std::filesystem::rename(dir / "planted", file, ec);
      },
  };
  for (std::size_t i = 0; i < std::size(swaps); ++i) {
    SCOPED_TRACE(i == 0 ? "deleted" : "replaced");
    auto first = FolderLock::take(dir.str(), "1.0.10");
    ASSERT_TRUE(first) << first.error().text();
    std::error_code ec;
    swaps[i](ec);
#ifdef _WIN32
    EXPECT_TRUE(ec) << "the held file can't be deleted or replaced";
#else
    EXPECT_FALSE(ec) << ec.message();
#endif
    EXPECT_TRUE(platform::isFolderLocked(dir.str()));
    auto second = FolderLock::take(dir.str(), "second");
    ASSERT_FALSE(second);
    EXPECT_NE(errorAs<platform::lockHeld>(second.error()), nullptr) << second.error().text();
    EXPECT_TRUE(platform::isFolderLocked(dir.str())) << "the refused taker didn't end it";

    first->reset();
    EXPECT_FALSE(platform::isFolderLocked(dir.str()));
    auto next = FolderLock::take(dir.str(), "1.0.4");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(refusedWith(dir.str()), "1.0.4");
  }
}

TEST(FolderLock, AFolderThatCantHoldTheFileIsAnError) {
  test::TempDir dir;
  auto none = FolderLock::take((dir / "missing").string(), "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(errorAs<platform::lockHeld>(none.error()), nullptr);
  EXPECT_FALSE(platform::isFolderLocked((dir / "missing").string()));
}

#ifndef _WIN32
TEST(FolderLock, TheFileIsPrivateAndNeverASymbolicLink) {
  test::TempDir dir;
  {
    auto lock = FolderLock::take(dir.str(), "1.0.4");
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(std::filesystem::status(dir / "velnor-server.lock").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::remove(dir / "velnor-server.lock");
  test::writeFile(dir / "elsewhere", "keep");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "velnor-server.lock");
  auto lock = FolderLock::take(dir.str(), "1.0.4");
  ASSERT_FALSE(lock);
  EXPECT_EQ(errorAs<platform::lockHeld>(lock.error()), nullptr);
  EXPECT_EQ(test::readFile(dir / "elsewhere"), "keep");
}
#endif

}  // namespace
}  // namespace velnor
