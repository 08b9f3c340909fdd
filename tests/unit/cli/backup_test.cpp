// The backup-copy setting in-process: which folders it takes, under any spelling, and what it
// says of the others.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/restore.h"
#include "config/config.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace velnor::cli {
namespace {

namespace fs = std::filesystem;
using test::CaptureWriter;
using test::TempDir;

// Runs backupCopyCommand in-process on a fresh data folder that already has its backups folder,
// with a share folder beside it as a place for copies. Tests compare the exit code, both outputs
// and the folder the configuration names afterwards.
class BackupCopySetting : public ::testing::Test {
 protected:
  BackupCopySetting() {
    fs::create_directories(data_ / "backups");
    fs::create_directories(share_);
  }

  int set(const std::string& folder, bool create = false) {
    // A test may call this several times; clearing first leaves only the last call's text to
    // compare.
    out_.clear();
    err_.clear();
    return backupCopyCommand(out_, err_, data_.string(), folder, false, create);
  }
  std::string saved() const { return loadConfig(data_.string())->BackupCopyFolder; }

  // Declared before the two paths, which are built from it: members are initialised in the order
  // of their declaration.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path share_ = dir_ / "share";
  CaptureWriter out_, err_;
};

// Relative spellings are taken against the working folder, put back at the end.
struct InFolder {
  // The old folder is saved in the initialiser list, before the body changes it.
  explicit InFolder(const fs::path& p) : was(fs::current_path()) { fs::current_path(p); }
  ~InFolder() { fs::current_path(was); }
  fs::path was;
};

TEST_F(BackupCopySetting, RefusesTheDataFolderAndTheBackupsFolderHoweverSpelled) {
  const std::string sep(1, fs::path::preferred_separator);
  const std::string data = data_.string(), backups = (data_ / "backups").string();
  // Both links have to be made for either spelling to be tried.
  const bool links = test::plantSymlink(data_, dir_ / "to-data") && test::plantSymlink(data_ / "backups", dir_ / "to-b");
  struct Case {
    std::string spelled;
    bool backupsFolder;
  };
  std::vector<Case> cases = {
      {data, false},
      {data + sep, false},
      {(data_ / "." / "backups" / "..").string(), false},
      {"data", false},  // relative, from the fixture's folder
      {backups, true},
      {backups + sep + sep, true},
      {(data_ / "backups" / ".." / "backups").string(), true},
      {"data" + sep + "backups", true},
  };
  if (links) {
    cases.push_back({(dir_ / "to-data").string(), false});
    cases.push_back({(dir_ / "to-b").string(), true});
  }
#ifdef _WIN32
  // Windows file names ignore case, so this still names the backups folder.
  std::string upper = backups;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cases.push_back({upper, true});
#endif
  // From the parent of the data folder, plain "data" names the data folder, and fs::absolute below
  // resolves it the same way.
  const InFolder here(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelled);
    EXPECT_EQ(set(c.spelled), 1);
    // The message shows the spelling made absolute and normalised, not the folder it leads to.
    // "data/./backups/.." becomes "data/", and the loop takes off the separator; "to-data" stays
    // as it is, since lexically_normal works on the text and follows no links.
    const fs::path shown = fs::absolute(c.spelled).lexically_normal();
    std::string name = shown.string();
    while (name.size() > 1 && name.back() == fs::path::preferred_separator) name.pop_back();
    EXPECT_EQ(err_.text(), name + (c.backupsFolder ? " is the backups folder itself" : " is the data folder itself") +
                               ": a copy there is no second copy. Choose a folder on another drive or a share.\n");
    EXPECT_EQ(out_.text(), "");
    EXPECT_EQ(saved(), "");
  }
  if (!links) std::cout << "no symbolic links can be made here: those spellings weren't tried\n";
}

TEST_F(BackupCopySetting, AMissingFolderIsAnErrorUnlessItIsToBeMade) {
  const fs::path missing = share_ / "velnor";
  EXPECT_EQ(set(missing.string()), 1);
  EXPECT_EQ(err_.text(), missing.string() + " doesn't exist: is its drive or share connected?\n");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(saved(), "");

  // Spelled with a separator at the end, which neither the saved folder nor the message may keep.
  EXPECT_EQ(set(missing.string() + std::string(1, fs::path::preferred_separator), true), 0) << err_.text();
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(saved(), missing.string());
  EXPECT_EQ(out_.text(), "Each backup is now copied to " + missing.string() + " as well; the newest 14 are kept there.\n");
}

// Asked to make the backups folder while it isn't there yet, the command refuses it and leaves no
// folder behind.
TEST_F(BackupCopySetting, MakingTheBackupsFolderIsRefusedAndUndone) {
  // The fixture made this folder, so it has to go first; one found after the call would be the
  // command's own.
  fs::remove(data_ / "backups");
  EXPECT_EQ(set((data_ / "backups").string(), true), 1);
  EXPECT_NE(err_.text().find(" is the backups folder itself"), std::string::npos) << err_.text();
  EXPECT_FALSE(fs::exists(data_ / "backups"));
}

TEST_F(BackupCopySetting, AFileIsNoFolder) {
  // The path exists, so the answer must differ from the one for a missing folder.
  test::writeFile(share_ / "notes.txt", "mine");
  EXPECT_EQ(set((share_ / "notes.txt").string()), 1);
  EXPECT_EQ(err_.text(), (share_ / "notes.txt").string() + " isn't a folder.\n");
}

}  // namespace
}  // namespace velnor::cli
