/*
 * Checks how the settings record is turned into text, saved as config.json and read back, and how
 * private folders are made. Expected texts are compared whole, so a change in key order, spacing
 * or wording of an error fails here. loadConfig gives a value or an error, while saveConfig and
 * makeDirs give only an error that is true on failure, so EXPECT_FALSE around those two means
 * success. Tests that touch the disk work in a TempDir of their own and share no state.
 */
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
  // The values are matched to the keys by position and all differ, so two swapped fields would
  // show in the text below.
  Config c{"https://relay.example", "tok", "wss://relay.example/ws", "c1", "Smith & <Jones>",
           "2026-03-04T05:06:07Z", "2026-03-05T05:06:07Z", "c0", "velnor", "kept", "E:\\Velnor copies"};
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
            "  \"unlinked_records\": \"kept\",\n"
            "  \"backup_copy_folder\": \"E:\\\\Velnor copies\"\n"
            "}\n");
}

// Keys the file lacks load as empty strings instead of failing the load.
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
  // The save goes through config.json.new, which must be gone once it has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.new"));
  auto loaded = loadConfig(dir.str());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, c);
}

TEST(ConfigFile, LoadRules) {
  TempDir dir;
  // No file at all is not an error: it loads as a default record.
  auto missing = loadConfig(dir.str());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});

  // An unknown key and a null for a known one don't fail the load; a number for a known text key
  // does, as the last case below shows.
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

// config.json as Windows tools write it, and as careless edits leave it: what is taken, and what
// a refusal says (what is wrong and where).
TEST(ConfigFile, FilesFromOtherTools) {
  // The closing brace is left off so that each case can add its own ending, such as "}" or ",}".
  const std::string link = R"({"link_token": "lt", "connect": "wss://relay.example/ws", "clinic_name": "Caf\u00e9")";
  // "Caf\u00e9" is written with its escape: every character of it is one UTF-16 unit below 0x80.
  std::string utf16 = "\xFF\xFE", utf16be = "\xFE\xFF";
  for (char c : link + "}") {
    // The braces make a string of these two characters, so '{' becomes 7B 00 here and 00 7B below;
    // parentheses would mean a count and a fill character.
    utf16 += std::string{c, '\0'};
    utf16be += std::string{'\0', c};
  }
  const std::string saveAsUTF8 = "save it as UTF-8 (in Notepad: File, Save as, Encoding UTF-8)";
  // Notepad's "ANSI" (Windows-1252): the e of "Zoe" with its diaeresis is the one byte 0xEB.
  const std::string ansi = "{\n  \"link_token\": \"lt\",\n  \"connect\": \"wss://relay.example/ws\",\n  \"clinic_id\": \"c1\","
                           "\n  \"linked_at\": \"2026-01-01T00:00:00Z\",\n"
                           "  \"clinic_name\": \"Zo\xEB Vets\"\n}\n";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: read, with the link unless noted
    bool linked = true;
  };
  const Case cases[] = {
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + link + "}\r\n", ""},
      {"a trailing comma", link + ",\n}\n", ""},
      {"both", "\xEF\xBB\xBF" + link + ",}", ""},
      {"null", "null\n", "", false},
      {"UTF-16 little-endian with its byte-order mark", utf16, ""},
      {"UTF-16 big-endian with its byte-order mark", utf16be, ""},
      {"UTF-16 without one", utf16.substr(2), "it is saved as UTF-16 text without a byte-order mark: " + saveAsUTF8},
      {"ANSI", ansi, "it isn't saved as UTF-8 text (at line 6, column 21): " + saveAsUTF8},
      {"a syntax error after a correct accent", "{\n  \"clinic_name\": \"Zo\xC3\xAB\" x}", "syntax error at line 2, column 24"},
      {"garbage", "{not json", "syntax error at line 1, column 2"},
      {"a missing comma on line 3", "{\n  \"server\": \"https://x\"\n  \"link_token\": \"lt\"\n}\n",
       "syntax error at line 3, column 3"},
      {"cut short after a name with accents", "{\n \"clinic_name\": \"Caf\xC3\xA9\xC3\xA9\", ",
       "incomplete JSON at line 2, column 26"},
      {"two values", "{} {}", "extra data at line 1, column 4"},
      {"a list", "[]", "config.json does not hold a JSON object"},
      {"empty", "", "incomplete JSON at line 1, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "config.json", c.content);
    auto got = loadConfig(dir.str());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->linked(), c.linked);
    // The "null" case loads as a record without a name, so only linked cases are compared. The
    // JSON escape must come out as the two UTF-8 bytes C3 A9, also when the file was UTF-16.
    if (c.linked) {
      EXPECT_EQ(got->ClinicName, "Caf\xC3\xA9");
    }
  }
  TempDir dir;
  std::filesystem::create_directory(dir / "config.json");
  auto folder = loadConfig(dir.str());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "it is a folder, not a file");
}

TEST(ConfigFile, FailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  // A folder of that name can't be replaced by a file: every rename fails.
  std::filesystem::create_directories(dir / "config.json" / "held");
  // The save must report the failed rename and also clean up the temporary file it wrote.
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
    // The mask keeps only the permission bits for owner, group and others, dropping special bits
    // such as set-group-ID; what remains must be 0700.
    EXPECT_EQ(std::filesystem::status(dir / "a" / "b").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_FALSE(platform::makeDirs((dir / "a" / "b").string()));  // already there
  test::writeFile(dir / "file", "x");
  EXPECT_TRUE(platform::makeDirs((dir / "file").string()));
}

}  // namespace
}  // namespace velnor
