/*
 * Checks when a log file rotates by size and what it holds after writes that failed on a full
 * disk. RotationTest writes to real files in a temporary folder and reads them back: the current
 * log at the plain path, older ones at .1, .2 and .3, with .1 the newest of those. FullDiskTest
 * puts Disk between the rotating file and the real one, and its tests change the room left between
 * writes. The last test sends lines through a logger and a fanout to a recorder and to a file
 * already closed.
 */
#include "base/logfile.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>

#include "platform/clock.h"
#include "platform/fs.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using test::readFile;
using test::TempDir;

// GoogleTest builds a new fixture for each test, so no test sees another's files. The path is made
// from dir, so dir has to stay declared before it.
class RotationTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir / "velnor-server.log").string();
  std::unique_ptr<rotatingFile> open(std::int64_t max) {
    auto f = rotatingFile::openLog(path, platform::openAppend, max);
    EXPECT_TRUE(f);
    return std::move(f).value();
  }
};

// 5 + 5 bytes make 10, which equals the limit; only going past it rotates.
TEST_F(RotationTest, EndingExactlyAtTheLimitStays) {
  auto f = open(10);
  ASSERT_TRUE(f->Write("12345"));
  ASSERT_TRUE(f->Write("67890"));
  EXPECT_EQ(readFile(path), "1234567890");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

// 5 + 6 = 11 would pass 10, so the old file moves to .1 before the write and the new line lands
// whole in a fresh file instead of being split.
TEST_F(RotationTest, OneByteOverRotates) {
  auto f = open(10);
  ASSERT_TRUE(f->Write("12345"));
  ASSERT_TRUE(f->Write("678901"));
  EXPECT_EQ(readFile(path + ".1"), "12345");
  EXPECT_EQ(readFile(path), "678901");
}

TEST_F(RotationTest, OversizeFirstLineIsWrittenWholeAndTheNextRotates) {
  // An empty file takes all 12 bytes in spite of the limit of 4. With 12 there already, one byte
  // more rotates.
  auto f = open(4);
  ASSERT_TRUE(f->Write("far too long"));
  EXPECT_EQ(readFile(path), "far too long");
  ASSERT_TRUE(f->Write("x"));
  EXPECT_EQ(readFile(path + ".1"), "far too long");
  EXPECT_EQ(readFile(path), "x");
}

TEST_F(RotationTest, FourRotationsLeaveFourFiles) {
  // Two bytes fill a file, so each write after the first rotates. The fourth rotation pushes "a1"
  // out beyond .3, and it is gone.
  auto f = open(2);
  for (const char* s : {"a1", "b2", "c3", "d4", "e5"}) ASSERT_TRUE(f->Write(s));
  EXPECT_EQ(readFile(path), "e5");
  EXPECT_EQ(readFile(path + ".1"), "d4");
  EXPECT_EQ(readFile(path + ".2"), "c3");
  EXPECT_EQ(readFile(path + ".3"), "b2");
  EXPECT_FALSE(std::filesystem::exists(path + ".4"));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 4);
}

TEST_F(RotationTest, ExistingFileIsAppendedAndCounts) {
  test::writeFile(path, "old!");
  // The 4 bytes found on opening count: 4 + 2 = 6 just fits, and the next byte would make 7.
  auto f = open(6);
  ASSERT_TRUE(f->Write("ab"));
  EXPECT_EQ(readFile(path), "old!ab");
  ASSERT_TRUE(f->Write("c"));
  EXPECT_EQ(readFile(path + ".1"), "old!ab");
}

TEST_F(RotationTest, WritesAfterCloseFail) {
  auto f = open(100);
  // An Error is true when something went wrong, so this expects a clean close, while the same
  // macro on Write below expects a failure.
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Write("x"));
  EXPECT_FALSE(f->Close());  // a second close is no error
}

// A disk with `room` bytes left in front of the real files (none: no limit). A write past the room
// is cut there and fails with ENOSPC, as on a full file system; `makesFiles` says whether a new file
// can still be made while no room is left (tmpfs can, a file system whose folder needs a new block
// for the name can't).
struct Disk {
  std::optional<std::size_t> room;
  bool makesFiles = true;

  // Keeps a reference to the Disk, which must outlive the files opened through it. A change of
  // room therefore reaches files that are already open, at their next write.
  class File : public appendFile {
   public:
    File(std::unique_ptr<appendFile> real, Disk& disk) : real_(std::move(real)), disk_(disk) {}
    Result<std::size_t> Write(std::string_view b) override {
      if (!disk_.room) return real_->Write(b);
      const std::size_t n = std::min(*disk_.room, b.size());
      if (n > 0) {
        if (auto w = real_->Write(b.substr(0, n)); !w) return w;
        *disk_.room -= n;
      }
      // The first n bytes are in the real file by now, yet the caller gets an error and no count
      // of them.
      if (n < b.size()) return errnoError(ENOSPC, "write");
      return n;
    }
    Error Close() override { return real_->Close(); }

   private:
    std::unique_ptr<appendFile> real_;
    Disk& disk_;
  };

  rotatingFile::OpenFn opener() {
    return [this](const std::string& path) -> Result<std::unique_ptr<appendFile>> {
      // An unset room doesn't compare equal to 0, so a disk without a limit never refuses here. A
      // file that exists can be opened even when the disk is full.
      if (room == 0u && !makesFiles && !std::filesystem::exists(path)) return errnoError(ENOSPC, "open " + path);
      auto real = platform::openAppend(path);
      if (!real) return real.error();
      return std::unique_ptr<appendFile>(std::make_unique<File>(std::move(real).value(), *this));
    };
  }
};

// The parameter becomes makesFiles, so the tests below run once for each kind of full disk. This
// open hides the one of the base class to put the disk in between.
class FullDiskTest : public RotationTest, public ::testing::WithParamInterface<bool> {
 protected:
  Disk disk{std::nullopt, GetParam()};
  std::unique_ptr<rotatingFile> open(std::int64_t max) {
    auto f = rotatingFile::openLog(path, disk.opener(), max);
    EXPECT_TRUE(f);
    return std::move(f).value();
  }
};

INSTANTIATE_TEST_SUITE_P(NewFilesWhileFull, FullDiskTest, ::testing::Bool());

TEST_P(FullDiskTest, LinesThatNeverReachedTheFileDontCountTowardTheLimit) {
  auto f = open(64);
  ASSERT_TRUE(f->Write("before\n"));
  disk.room = 0;
  // Fifty lines of 8 bytes are 400, far past 64. Had they counted, the next line would rotate; the
  // file really holds 7 bytes and then 13.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(f->Write(fmt::format("lost {:02}\n", i)));
  disk.room.reset();
  ASSERT_TRUE(f->Write("after\n"));
  EXPECT_EQ(readFile(path), "before\nafter\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

TEST_P(FullDiskTest, ALineCutShortEndsBeforeTheNextOne) {
  auto f = open(64);
  // Exactly the date fits. The line break that ends the cut line is written only once room is
  // back, ahead of "whole", and not again before "whole too".
  disk.room = 10;
  EXPECT_FALSE(f->Write("2026/01/02 cut short\n"));
  EXPECT_FALSE(f->Write("not at all\n"));
  disk.room.reset();
  ASSERT_TRUE(f->Write("whole\n"));
  ASSERT_TRUE(f->Write("whole too\n"));
  EXPECT_EQ(readFile(path), "2026/01/02\nwhole\nwhole too\n");
}

TEST_P(FullDiskTest, TheFirstLineAfterRoomComesBackIsWrittenEvenWhenARotationFailedMeanwhile) {
  auto f = open(16);
  ASSERT_TRUE(f->Write("0123456789\n"));
  disk.room = 0;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f->Write("abcdefghij\n"));  // each one past the limit
  disk.room.reset();
  // 11 + 5 = 16 would still fit the old file, so "back" standing alone shows that a failed write
  // had already moved that file to .1. A missing .2 shows that the repeated failures moved it only
  // once.
  ASSERT_TRUE(f->Write("back\n"));
  EXPECT_EQ(readFile(path), "back\n");
  EXPECT_EQ(readFile(path + ".1"), "0123456789\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}

TEST_P(FullDiskTest, EveryFileStaysWithinTheLimitThroughFullSpells) {
  constexpr std::int64_t kLimit = 40;
  auto f = open(kLimit);
  std::string last;
  for (int i = 0; i < 410; ++i) {
    // Every third stretch of 20 lines the disk is full, with room for part of a line now and then.
    const bool full = (i / 20) % 3 == 1;
    // With i from 20 to 39 the disk is full, and at i = 20 it takes a single byte, which leaves a
    // cut line for the file to end later.
    if (full) disk.room = static_cast<std::size_t>(i % 4 == 0 ? 1 + i % 2 : 0);
    else disk.room.reset();
    // Lines are 3 to 15 bytes long: too long for one byte of room, so a write on the full disk
    // must fail, and short enough that none passes the limit by itself.
    last = fmt::format("{:0{}}\n", i, 2 + i % 13);
    EXPECT_EQ(static_cast<bool>(f->Write(last)), !full) << i;
  }
  // The last index, 409, falls in a stretch with room, so its line must be there, on a line of its
  // own.
  EXPECT_TRUE(readFile(path).ends_with("\n" + last));
  for (const std::string suffix : {"", ".1", ".2", ".3"}) {
    EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(path + suffix)), kLimit) << suffix;
  }
}

// Keeps each write as its own entry, so a line sent in two pieces would show as two.
class Recorder : public Writer {
 public:
  Result<std::size_t> Write(std::string_view b) override {
    writes.emplace_back(b);
    return b.size();
  }
  std::vector<std::string> writes;
};

TEST(Logger, OneWritePerLineWithDateAndTime) {
  Recorder console;
  TempDir dir;
  auto file = rotatingFile::openLog((dir / "l.log").string(), platform::openAppend);
  ASSERT_TRUE(file);
  ASSERT_FALSE((*file)->Close());  // a failing destination doesn't stop the other
  fanout out({&console, nullptr, file->get()});
  Logger log(&out, platform::toLocal);
  log.line("stopping");
  log.line("already ends\n");
  ASSERT_EQ(console.writes.size(), 2u);
  // The time is local and changes from run to run, so only its shape is matched. The whole entry
  // has to match, including the one line break the logger added.
  EXPECT_TRUE(std::regex_match(console.writes[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stopping\n)")));
  EXPECT_TRUE(console.writes[1].ends_with(" already ends\n"));
}

}  // namespace
}  // namespace velnor
