#include "base/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/clock.h"
#include "platform/fs.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using test::readFile;
using test::TempDir;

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

TEST_F(RotationTest, EndingExactlyAtTheLimitStays) {
  auto f = open(10);
  ASSERT_TRUE(f->Write("12345"));
  ASSERT_TRUE(f->Write("67890"));
  EXPECT_EQ(readFile(path), "1234567890");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

TEST_F(RotationTest, OneByteOverRotates) {
  auto f = open(10);
  ASSERT_TRUE(f->Write("12345"));
  ASSERT_TRUE(f->Write("678901"));
  EXPECT_EQ(readFile(path + ".1"), "12345");
  EXPECT_EQ(readFile(path), "678901");
}

TEST_F(RotationTest, OversizeFirstLineIsWrittenWholeAndTheNextRotates) {
  auto f = open(4);
  ASSERT_TRUE(f->Write("far too long"));
  EXPECT_EQ(readFile(path), "far too long");
  ASSERT_TRUE(f->Write("x"));
  EXPECT_EQ(readFile(path + ".1"), "far too long");
  EXPECT_EQ(readFile(path), "x");
}

TEST_F(RotationTest, FourRotationsLeaveFourFiles) {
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
  auto f = open(6);
  ASSERT_TRUE(f->Write("ab"));
  EXPECT_EQ(readFile(path), "old!ab");
  ASSERT_TRUE(f->Write("c"));
  EXPECT_EQ(readFile(path + ".1"), "old!ab");
}

TEST_F(RotationTest, WritesAfterCloseFail) {
  auto f = open(100);
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Write("x"));
  EXPECT_FALSE(f->Close());  // a second close is no error
}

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
  EXPECT_TRUE(std::regex_match(console.writes[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stopping\n)")));
  EXPECT_TRUE(console.writes[1].ends_with(" already ends\n"));
}

}  // namespace
}  // namespace velnor
