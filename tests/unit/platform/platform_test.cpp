// The platform layer's calls as the rest of the program relies on them, on the platform at hand:
// local time with mktime-style normalising, the default data folder, and files whose names have
// letters beyond ASCII (written whole, replaced, appended to).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/target.h"
#include "support/synchook.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using platform::LocalTime;

// Fills the fields to be converted. weekday and yearDay stay as LocalTime sets them, because they
// are results and the table below holds them apart from the input. Month counts from 1, and the
// arguments go in unchecked so that a day 32 or a second of -1 reaches the conversion.
LocalTime at(int y, int mo, int d, int h, int mi, int s) {
  LocalTime lt;
  lt.year = y;
  lt.month = mo;
  lt.day = d;
  lt.hour = h;
  lt.minute = mi;
  lt.second = s;
  return lt;
}

TEST(LocalTime, FieldsRoundTripAndOutOfRangeOnesNormalise) {
  struct Case {
    LocalTime given;
    int year, month, day, hour, minute, second, weekday, yearDay;
  };
  // Weekdays count from Sunday as 0 and yearDay from 0 on 1 January, so 5 March 2025, a Wednesday,
  // gives 3 and 31 + 28 + 4 = 63. Fields out of range carry over: 32 January becomes 1 February,
  // month 13 is January of the next year, and second -1 at 12:00 gives 11:59:59. Times around noon
  // keep away from the night hours when clocks usually change.
  const Case cases[] = {
      {at(2025, 3, 5, 12, 30, 15), 2025, 3, 5, 12, 30, 15, 3, 63},
      {at(2024, 2, 29, 12, 0, 0), 2024, 2, 29, 12, 0, 0, 4, 59},
      {at(2025, 1, 32, 12, 0, 0), 2025, 2, 1, 12, 0, 0, 6, 31},
      {at(2025, 13, 1, 12, 0, 0), 2026, 1, 1, 12, 0, 0, 4, 0},
      {at(2025, 3, 1, 12, 0, -1), 2025, 3, 1, 11, 59, 59, 6, 59},
      {at(2025, 3, 0, 12, 0, 0), 2025, 2, 28, 12, 0, 0, 5, 58},
      {at(1969, 12, 31, 12, 0, 0), 1969, 12, 31, 12, 0, 0, 3, 364},
  };
  for (const auto& c : cases) {
    // Both conversions use the machine's own zone, so its offset cancels out and the expected
    // fields do not depend on where the test runs.
    const LocalTime got = platform::toLocal(platform::fromLocal(c.given));
    EXPECT_EQ(got.year, c.year) << c.given.month << "/" << c.given.day;
    EXPECT_EQ(got.month, c.month) << c.given.month << "/" << c.given.day;
    EXPECT_EQ(got.day, c.day) << c.given.month << "/" << c.given.day;
    EXPECT_EQ(got.hour, c.hour) << c.given.month << "/" << c.given.day;
    EXPECT_EQ(got.minute, c.minute) << c.given.month << "/" << c.given.day;
    EXPECT_EQ(got.second, c.second) << c.given.month << "/" << c.given.day;
    EXPECT_EQ(got.weekday, c.weekday) << c.given.month << "/" << c.given.day;
    EXPECT_EQ(got.yearDay, c.yearDay) << c.given.month << "/" << c.given.day;
  }
}

TEST(LocalTime, AnInstantBeforeTheEpochTakesTheEarlierSecond) {
  // This is -0.5 s from the epoch. Cutting towards zero would give second 0; rounding down gives
  // -1, which is second 59 in a zone whose offset is whole minutes.
  const auto t = std::chrono::system_clock::from_time_t(0) - std::chrono::milliseconds(500);
  EXPECT_EQ(platform::toLocal(t).second, 59);
}

TEST(Paths, DefaultDataFolder) {
#ifdef _WIN32
  EXPECT_EQ(platform::defaultDataDir(), "C:\\ProgramData\\Velnor Server");
#else
  EXPECT_EQ(platform::defaultDataDir(), "/var/lib/Velnor Server");
#endif
}

TEST(Files, NamesBeyondASCIIWorkThroughEveryCall) {
  test::TempDir dir;
  const std::string folder = platform::pathText(dir.path() / platform::u8Path("Dossiers \xc3\xa9t\xc3\xa9"));
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here. Both levels
  // are missing, and the files below need the outer one.
  ASSERT_FALSE(platform::makeDirs(folder + "/sub \xc3\xbc"));
  const std::string first = folder + "/r\xc3\xa9sum\xc3\xa9.json";
  const std::string second = folder + "/\xe2\x82\xac.json";
  ASSERT_FALSE(platform::writeFileAtomic(first, "one"));
  ASSERT_FALSE(platform::writeFileAtomic(second, "two"));
  ASSERT_FALSE(platform::replaceFile(first, second));  // replaces the existing file
  EXPECT_EQ(test::readFile(platform::u8Path(second)), "one");
  EXPECT_FALSE(std::filesystem::exists(platform::u8Path(first)));
  EXPECT_TRUE(platform::replaceFile(first, second));  // nothing left to move

  const std::string log = folder + "/journal \xc3\xbc.log";
  for (const char* line : {"a\n", "b\n"}) {
    // Opened afresh for each line: the second opening has to add to the existing file, since
    // truncating it would leave just the b.
    auto f = platform::openAppend(log);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE((*f)->Write(line));
    ASSERT_FALSE((*f)->Close());
  }
  EXPECT_EQ(test::readFile(platform::u8Path(log)), "a\nb\n");
  EXPECT_GT(platform::freeBytes(folder), 0);
  EXPECT_EQ(platform::pathText(platform::u8Path(log)), log);
}

// Whatever someone who can write the folder planted at the temporary name receives nothing: the
// file put in place is the writer's own and what the planted name pointed at is untouched.
TEST(Files, WhatIsPlantedAtTheTemporaryNameReceivesNothing) {
  namespace fs = std::filesystem;
  enum Planted { kStaleFile, kHardLink, kLinkToAFile, kLinkToNothing };
  for (const Planted planted : {kStaleFile, kHardLink, kLinkToAFile, kLinkToNothing}) {
    SCOPED_TRACE(planted);
    test::TempDir dir;
    // The temporary name is taken to be the target's name plus .new. If writeFileAtomic used
    // another one, the planted entry would survive and the check on temp below would fail.
    const fs::path target = dir / "config.json", temp = dir / "config.json.new", theirs = dir / "theirs";
    if (planted != kLinkToNothing) test::writeFile(theirs, "theirs");
    if (planted == kStaleFile) test::writeFile(temp, "stale");
    // Both names now share one file, so writing into it in place, rather than replacing the name,
    // would change theirs too.
    if (planted == kHardLink) fs::create_hard_link(theirs, temp);
    if ((planted == kLinkToAFile || planted == kLinkToNothing) && !test::plantSymlink(theirs, temp)) {
      std::cout << "no symbolic links can be made here: that row is left out\n";
      continue;
    }

    ASSERT_FALSE(platform::writeFileAtomic(target.string(), "token"));
    EXPECT_EQ(test::readFile(target), "token");
    // symlink_status does not follow links, so a planted link moved into place would show up here
    // as a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    if (planted == kLinkToNothing) {
      // Writing through the dangling link would have created this file.
      EXPECT_FALSE(fs::exists(fs::symlink_status(theirs)));
    } else {
      EXPECT_EQ(test::readFile(theirs), "theirs");
    }
  }
}

// A file put in place whole survives a power cut only when its bytes reach the disk before the
// rename does, and the rename itself after: each flush is asked at its moment, and one that fails
// is the save's failure.
TEST(Files, AFileWrittenWholeIsFlushedBeforeItsRenameAndTheRenameAfter) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path target = dir / "config.json", temp = dir / "config.json.new";
  auto state = [&] {
    return test::readFile(target) + " / " + (fs::exists(temp) ? test::readFile(temp) : std::string("none"));
  };
  auto name = [&](const platform::syncAsked& a) {
    return (a.folder ? "folder " : "file ") + fs::path(a.path).lexically_relative(dir.path()).string();
  };
  {
    test::writeFile(target, "old");
    std::vector<std::string> seen;
    test::SyncHook hook([&](const platform::syncAsked& a) {
      seen.push_back(name(a) + ": " + state());
      return Error();
    });
    ASSERT_FALSE(platform::writeFileAtomic(target.string(), "new"));
    EXPECT_EQ(seen, (std::vector<std::string>{"file config.json.new: old / new", "folder .: new / none"}));
  }
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the folder's flush fails" : "the file's flush fails");
    test::writeFile(target, "old");
    test::SyncHook hook([&](const platform::syncAsked& a) { return a.folder == folder ? Error("no disk") : Error(); });
    EXPECT_EQ(platform::writeFileAtomic(target.string(), "new").text(), "no disk");
    EXPECT_EQ(state(), folder ? "new / none" : "old / none");
  }
}

TEST(Files, AnOwnFileKnowsWhetherAPathStillNamesIt) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const std::string part = (dir / "part").string(), moved = (dir / "moved").string();
  auto file = platform::OwnFile::create(part);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(file->isAt(part));
  ASSERT_FALSE(file->write("copy"));
  ASSERT_FALSE(file->sync());
#ifdef _WIN32
  // Nobody can swap another file in under its name while it is open.
  std::error_code held;
  fs::rename(part, moved, held);
  EXPECT_TRUE(held);
  fs::remove(part, held);
  EXPECT_TRUE(held);
#endif
  file->close();
  // The file's identity outlasts its handle: from here on the path is compared after closing.
  EXPECT_TRUE(file->isAt(part));
  if (test::kPosixModes) {
    EXPECT_EQ(fs::status(part).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::rename(part, moved);
  EXPECT_FALSE(file->isAt(part));
  EXPECT_TRUE(file->isAt(moved));
  test::writeFile(part, "copy");  // the same bytes in another file
  EXPECT_FALSE(file->isAt(part));
  fs::remove(part);
  if (test::plantSymlink(moved, part)) {
    EXPECT_FALSE(file->isAt(part));  // a link to the very file
  }

  fs::create_directories(dir / "folder");
  // create returns a value or an error, so false means failure here, the reverse of the calls that
  // return a bare Error.
  EXPECT_FALSE(platform::OwnFile::create((dir / "folder").string()));
}

TEST(Files, SyncingAFolder) {
  test::TempDir dir;
  EXPECT_FALSE(platform::syncFolder(dir.str()));
#ifndef _WIN32
  EXPECT_TRUE(platform::syncFolder((dir / "missing").string()));
#endif
}

TEST(Files, HostNameIsKnown) { EXPECT_FALSE(platform::hostName().empty()); }

}  // namespace
}  // namespace velnor
