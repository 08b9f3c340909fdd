// Owner-only bits on an old data folder: what changes, what is counted, and that no symbolic
// link is followed.
#include "platform/owneronly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;

enum class kind { folder, file, link, fifo };

struct entry {
  const char* path;  // under the test's folder; "data" is the data folder
  kind what;
  unsigned before;   // permission bits; for a link, what it points to
  unsigned after;
  const char* target = nullptr;  // for a link
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(OwnerOnly, AnOldDataFolderBecomesTheOwnersAloneWithoutFollowingLinks) {
  const entry entries[] = {
      {"outside", kind::folder, 0755, 0755},
      {"outside/secret.txt", kind::file, 0644, 0644},
      {"outside/old.db", kind::file, 0644, 0644},
      {"data", kind::folder, 0755, 0700},
      {"data/records.db", kind::file, 0644, 0600},
      {"data/records.db-wal", kind::file, 0640, 0600},
      {"data/config.json", kind::file, 0600, 0600},         // already private: not counted
      {"data/velnor-server.log", kind::file, 0604, 0600},
      {"data/velnor-server.log.1", kind::file, 0400, 0400},  // owner-only already: left as it is
      {"data/notes.txt", kind::file, 0644, 0644},           // not the server's
      {"data/records.db-shm", kind::link, 0, 0, "../outside/secret.txt"},
      {"data/config.json.new", kind::fifo, 0644, 0644},     // neither file nor folder
      {"data/backups", kind::folder, 0755, 0700},
      {"data/backups/records-2026-01-02.db", kind::file, 0644, 0600},
      {"data/backups/records-2026-01-03.db.part", kind::file, 0666, 0600},
      {"data/backups/records-2026-01-01.db", kind::link, 0, 0, "../../outside/old.db"},
      {"data/backups/kept", kind::folder, 0755, 0755},      // only the files in it are the server's
      {"data/previous", kind::link, 0, 0, "../outside"},    // a link to a folder isn't followed either
  };
  test::TempDir dir;
  for (const auto& e : entries) {
    const fs::path p = dir / e.path;
    switch (e.what) {
      case kind::folder: fs::create_directory(p); break;
      case kind::file: test::writeFile(p, "x"); break;
      case kind::link: fs::create_symlink(e.target, p); break;
      case kind::fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    }
    if (e.what != kind::link) {
      ASSERT_EQ(::chmod(p.c_str(), e.before), 0) << e.path;  // whatever the umask
    }
  }

  const auto made = platform::makeOwnerOnly((dir / "data").string(),
                                            {"records.db", "records.db-wal", "records.db-shm", "config.json",
                                             "config.json.new", "velnor-server.log", "velnor-server.log.1",
                                             "velnor-server.log.2"},
                                            {"backups", "previous"});
  EXPECT_FALSE(made.failure) << made.failure.text();
  EXPECT_EQ(made.files, 5);
  EXPECT_EQ(made.folders, 2);
  for (const auto& e : entries) {
    if (e.what == kind::link) {
      EXPECT_TRUE(fs::is_symlink(dir / e.path)) << e.path;
    } else {
      EXPECT_EQ(modeOf(dir / e.path), e.after) << std::oct << e.path << " was " << e.before;
    }
  }

  // A second start finds nothing to change.
  const auto again = platform::makeOwnerOnly((dir / "data").string(), {"records.db"}, {"backups"});
  EXPECT_EQ(again.files + again.folders, 0);
  EXPECT_FALSE(again.failure);
}

TEST(OwnerOnly, AFolderThatCantBeOpenedIsReported) {
  test::TempDir dir;
  const auto made = platform::makeOwnerOnly((dir / "missing").string(), {"records.db"}, {"backups"});
  EXPECT_TRUE(made.failure);
  EXPECT_EQ(made.files + made.folders, 0);
}

}  // namespace
}  // namespace velnor
