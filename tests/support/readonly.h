// A file that this process can read and can't write, whoever it runs as: tests of what the server
// does with a records.db it can't write. File modes don't hold for root, which writes a 0444 file
// all the same, so under root the file is made immutable instead (the file system's own flag,
// which root's writes obey too); elsewhere, and on Windows (the read-only attribute), its modes
// lose their write bits. Returns false, with the file as it was, when that can't be done here or
// doesn't hold: a file that still opens for writing (Wine keeps the read-only attribute in the
// modes, which its root user writes through).
#pragma once

#include <filesystem>

namespace velnor::test {

bool makeReadOnly(const std::filesystem::path& file);
// Undoes makeReadOnly.
void makeWritable(const std::filesystem::path& file);

}  // namespace velnor::test
