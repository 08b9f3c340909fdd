#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

namespace velnor {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(ConfigFile, EmptyRecordIsBracesAndALineBreak) { EXPECT_EQ(encodeConfig(Config{}), "{}\n"); }

TEST(ConfigFile, FullRecordKeepsKeyOrderAndEscapes) {
  Config c{"https://relay.example", "tok", "wss://relay.example/ws", "c1", "Smith & <Jones>",
           "2026-03-04T05:06:07Z", "2026-03-05T05:06:07Z", "c0", "velnor", "kept"};
  EXPECT_EQ(encodeConfig(c),
            "{\n"
            "  \"server\": \"https://relay.example\",\n"
            "  \"link_token\": \"tok\",\n"
            "  \"connect\": \"wss://relay.example/ws\",\n"
            "  \"clinic_id\": \"c1\",\n"
            "  \"clinic_name\": \"Smith \\u0026 \\u003cJones\\u003e\",\n"
            "  \"linked_at\": \"2026-03-04T05:06:07Z\",\n"
            "  \"unlinked_at\": \"2026-03-05T05:06:07Z\",\n"
            "  \"db_clinic_id\": \"c0\",\n"
            "  \"unlinked_by\": \"velnor\",\n"
            "  \"unlinked_records\": \"kept\"\n"
            "}\n");
}

TEST(ConfigFile, AFileFromBeforeHowTheLinkEndedWasKeptStillLoads) {
  TempDir dir;
  writeFile(dir / "config.json",
            "{\n  \"clinic_name\": \"Harbour Vets\",\n  \"unlinked_at\": \"2026-03-05T05:06:07Z\",\n"
            "  \"db_clinic_id\": \"c0\"\n}\n");
  auto old = loadConfig(dir.str());
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(old->UnlinkedAt, "2026-03-05T05:06:07Z");
  EXPECT_EQ(old->UnlinkedBy, "");
  EXPECT_EQ(old->UnlinkedRecords, "");
}

TEST(ConfigFile, SaveThenLoadRoundTrips) {
  TempDir dir;
  Config c;
  c.ClinicName = "A & B";
  c.LinkToken = "t";
  ASSERT_FALSE(saveConfig(dir.str(), c));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.new"));
  auto loaded = loadConfig(dir.str());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, c);
}

TEST(ConfigFile, LoadRules) {
  TempDir dir;
  auto missing = loadConfig(dir.str());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});

  writeFile(dir / "config.json", R"({"LINK_TOKEN":"a","link_token":"b","connect":"ws://x","extra":1,"server":null})");
  auto folded = loadConfig(dir.str());
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->LinkToken, "b");  // the exact key wins over a folded one
  EXPECT_TRUE(folded->linked());

  writeFile(dir / "config.json", R"({"Clinic_Name":"x","CLINIC_NAME":"y"})");
  EXPECT_EQ(loadConfig(dir.str())->ClinicName, "y");  // among folded keys the last wins

  writeFile(dir / "config.json", "{\"server\": ");
  EXPECT_FALSE(loadConfig(dir.str()));
  writeFile(dir / "config.json", R"({"server": 5})");
  EXPECT_FALSE(loadConfig(dir.str()));
}

TEST(ConfigFile, FailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  // A folder of that name can't be replaced by a file: every rename fails.
  std::filesystem::create_directories(dir / "config.json" / "held");
  EXPECT_TRUE(saveConfig(dir.str(), Config{}));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.new"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json"));
}

}  // namespace
}  // namespace velnor

#include "platform/fs.h"
#include "support/target.h"

namespace velnor {
namespace {

TEST(MakeDirs, MakesParentsPrivateAndRefusesAFileInTheWay) {
  test::TempDir dir;
  ASSERT_FALSE(platform::makeDirs((dir / "a" / "b").string()));
  if (test::kPosixModes) {
    EXPECT_EQ(std::filesystem::status(dir / "a" / "b").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_FALSE(platform::makeDirs((dir / "a" / "b").string()));  // already there
  test::writeFile(dir / "file", "x");
  EXPECT_TRUE(platform::makeDirs((dir / "file").string()));
}

}  // namespace
}  // namespace velnor
