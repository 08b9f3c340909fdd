// Owner-only permission bits on what the server keeps in its data folder, for a folder that an
// older version left open to other users (0755 folders, 0644 files). POSIX only: on Windows the
// install's access list on the data folder does this job, and nothing here changes anything.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velnor::platform {

// What makeOwnerOnly changed, and the first entry it couldn't change.
struct madeOwnerOnly {
  int files = 0;
  int folders = 0;
  Error failure;
};

// Brings `folder` to 0700, its entries named in `files` to 0600, and its entries named in `folders`
// to 0700 with every file directly inside them to 0600; only what grants group or others any bit
// is changed. No symbolic link inside `folder` is followed: a link is left alone, and so is its
// target, anything that is neither a file nor a folder, and a missing name. `folder` itself is
// the configured path and is taken as it resolves.
madeOwnerOnly makeOwnerOnly(const std::string& folder, const std::vector<std::string>& files,
                            const std::vector<std::string>& folders);

}  // namespace velnor::platform
