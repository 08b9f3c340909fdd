// The continuous copy's files in the copy folder, and rebuilding the records from them.
//
// <copy folder>/continuous/<generation>/ holds one snapshot, a page-for-page copy of records.db
// at a known place in its write-ahead log, and the segments after it. A segment is the log's
// frames from one commit to a later one as the engine wrote them (page numbers, sizes after each
// commit, salts, the engine's running checksums), then the time of each commit in it, the clinic,
// and a trailer that says what it holds, ending in a checksum of our own over the whole file.
// Names say the same:
//   <generation>  YYYYMMDDTHHMMSS.mmmZ-<8 hex>                  its start, UTC
//   snapshot-<salt1><salt2>-<frame>-<time>.db                    the place it stands at
//   <seq>-<salt1>-<first frame>-<last frame>-<first commit time>-<last commit time>.seg
// Every file is written under a ".part" name, synced, renamed and its folder synced, so only
// whole files carry final names. A segment counts only when its checksum, its frames' chain and
// its place right after the one before it all hold; the first that doesn't ends what a restore
// may use of its generation. A rebuilt database is the snapshot with the pages of every frame up
// to one commit, so it is the database as it was after that commit, never a mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velnor::store {

using CopyClock = std::chrono::system_clock;

inline constexpr std::string_view kContinuousFolder = "continuous";

// A place in a write-ahead log: which log (its salts), how many of its frames, and the engine's
// running checksum after the last of them (the header's own for none).
struct walPlace {
  std::uint32_t salt1 = 0, salt2 = 0;
  std::uint32_t frame = 0;
  std::uint32_t ck1 = 0, ck2 = 0;
  bool operator==(const walPlace&) const = default;
};

// The write-ahead log's header (32 bytes).
struct walHeader {
  std::uint32_t magic = 0;
  std::uint32_t pageSize = 0;
  std::uint32_t salt1 = 0, salt2 = 0;
  std::uint32_t ck1 = 0, ck2 = 0;
};
inline constexpr std::size_t kWalHeaderBytes = 32;
inline constexpr std::size_t kFrameHeaderBytes = 24;

// Reads the log's header from `bytes` (32 of them) and checks it; an error when it isn't one.
Result<walHeader> parseWalHeader(std::string_view bytes);
// The engine's checksum of `bytes` (a multiple of 8) continued from (s1, s2), in the word order
// `magic` says.
void walChecksum(std::uint32_t magic, std::string_view bytes, std::uint32_t& s1, std::uint32_t& s2);

struct segmentInfo {
  std::string path;
  std::uint64_t seq = 0;
  walPlace from;  // the place it continues: salts, frame before its first, checksum there
  std::uint32_t last = 0;  // its last frame, a commit
  std::uint32_t pageSize = 0;
  std::uint32_t magic = 0;
  std::uint32_t endCk1 = 0, endCk2 = 0;  // the engine's checksum after its last frame
  std::int64_t firstUs = 0, lastUs = 0;  // commit times, microseconds since 1970 UTC
  std::string clinic;
};

struct generationInfo {
  std::string name;
  std::string path;
  std::string snapshot;  // its path
  walPlace start;        // where the snapshot stands
  std::int64_t snapshotUs = 0;
  std::vector<segmentInfo> segments;  // the usable chain, in order
  std::string problem;   // why the chain ends before the last segment found; empty when it doesn't
  std::int64_t lastUs() const { return segments.empty() ? snapshotUs : segments.back().lastUs; }
  std::string clinic() const { return segments.empty() ? std::string() : segments.back().clinic; }
};

std::int64_t toMicros(CopyClock::time_point t);
CopyClock::time_point fromMicros(std::int64_t us);

// A new generation's name for a start at `t`.
std::string generationName(CopyClock::time_point t);
std::string snapshotName(const walPlace& at, std::int64_t us);
std::string segmentName(const segmentInfo& s);

// The generations in `copyFolder`, oldest first, each with its usable chain of segments (read
// from their trailers; rebuild checks their contents). Folders without a snapshot are left out.
std::vector<generationInfo> listGenerations(const std::string& copyFolder);

// One commit of a segment being written.
struct commitMark {
  std::uint32_t frame = 0;
  std::int64_t us = 0;
};

// Writes the frames `frames` (whole frames of the log, from.frame+1 to last, the last a commit)
// into the generation folder as one segment, with the commits in it. Checks the frames' chain
// from `from` first; written through ".part", synced, renamed, folder synced. `before` is asked
// before the write with its size (Store::copyWriteSeam); its error ends it.
Result<segmentInfo> writeSegment(const std::string& generationPath, std::uint64_t seq, const walPlace& from,
                                 std::uint32_t magic, std::uint32_t pageSize, std::string_view frames,
                                 const std::vector<commitMark>& commits, const std::string& clinic,
                                 const std::function<Error(std::uint64_t)>& before = {});

// The commits a segment holds, with their times, as its trailer lists them.
Result<std::vector<commitMark>> segmentCommits(const segmentInfo& s);

// What a rebuild stops at: the last commit at or before `atUs`, or the commit at `place`.
struct rebuildTarget {
  std::optional<std::int64_t> atUs;
  std::optional<walPlace> place;
};
struct rebuilt {
  std::int64_t us = 0;  // the time of the commit it stands at (the snapshot's when none)
  walPlace place;
};
// Rebuilds the records of `g` as they were at `target` into `out` (made new, synced). Each
// segment used is checked whole first; one that fails ends the rebuild with an error that says
// up to when the copy can be trusted. `out` is removed on failure. `progressed` is told of each
// segment read and each piece written.
Result<rebuilt> rebuild(const generationInfo& g, const rebuildTarget& target, const std::string& out,
                        const std::function<void()>& progressed = {});

// The spans of time the generations can restore to: [from, to] each, oldest first, touching or
// overlapping ones joined.
struct restoreSpan {
  std::int64_t fromUs = 0, toUs = 0;
};
std::vector<restoreSpan> restoreSpans(const std::vector<generationInfo>& gens);
// The newest generation whose span holds `atUs`, the newest of all for a moment after its last
// commit; none when no span holds it (before the first, or in a gap).
const generationInfo* generationFor(const std::vector<generationInfo>& gens, std::int64_t atUs);

// Removes the generations whose last commit is older than `keepFrom`, never the newest.
void pruneGenerations(const std::string& copyFolder, std::int64_t keepFromUs);

}  // namespace velnor::store
