/*
 * Keeps a continuous copy of an SQLite database: each generation folder holds one snapshot and
 * numbered segments of write-ahead log frames that follow it. Writing checks the frames' checksum
 * chain, then puts the segment under a temporary name and renames it once it is on disk. Listing
 * reads names and trailers back and keeps the unbroken run of segments, each starting at the log
 * place where the one before ended. Rebuilding replays that run over the snapshot up to a chosen
 * commit. The choice of a generation and the pruning rely on the list being sorted by snapshot
 * time.
 */
#include "store/segment.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "base/crashpoint.h"
#include "platform/fs.h"

namespace velnor::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSegMagic{"VLNSEG1\0", 8};
// The trailer ends the file, so it is found from the file's size alone. Its layout is 8 bytes of
// magic, ten 4-byte fields, three 8-byte fields, two 4-byte checksums and the 8-byte sum: 8 + 40 +
// 24 + 8 + 8 = 88. The offsets are written out again in each reader, so a change in writeSegment
// must be made in readTrailer, segmentCommits and rebuild too.
constexpr std::size_t kTrailerBytes = 88;
// The lowest bit is left out here: in a real log it may be set, and it tells the byte order in
// which the checksum reads its words.
constexpr std::uint32_t kWalMagic = 0x377f0682;

// Numbers in the log's own headers are big-endian on every machine, while what writeSegment adds
// after the frames is little-endian, hence the two families of readers. None of them checks
// bounds; the caller must have made sure of the length.
std::uint32_t getBE(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t getBE(std::string_view s, std::size_t at) {
  return getBE(reinterpret_cast<const unsigned char*>(s.data() + at));
}
std::uint64_t getLE(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// FNV-1a, 64 bits: enough to tell a torn or damaged file from a whole one.
struct fnv64 {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  }
};

std::string stamp(std::int64_t us, bool withMillis) {
  const auto t = fromMicros(us);
  // Rounding down rather than towards zero keeps the time of day positive for moments before 1970
  // as well. Microseconds are cut, not rounded: 1234567 becomes 19700101T000001.234Z.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::microseconds>(t - days)};
  std::string out = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (withMillis) out += fmt::format(".{:03}", hms.subseconds().count() / 1000);
  return out + "Z";
}

std::optional<std::int64_t> parseStamp(std::string_view s) {
  // YYYYMMDDTHHMMSS[.mmm]Z
  if (s.size() < 16 || s[8] != 'T' || s.back() != 'Z') return std::nullopt;
  // Gives -1 at the first character that isn't a digit, which the checks below turn into a
  // refusal. The length test above already covers the 15 characters read before the optional
  // milliseconds.
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  if (y < 0 || mo < 1 || d < 1 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  int ms = 0;
  if (s.size() == 20 && s[15] == '.') ms = num(16, 3);
  else if (s.size() != 16) return std::nullopt;
  if (ms < 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(se) + std::chrono::milliseconds(ms);
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Empty parts are kept, so "a--b" gives three parts and an empty text gives one. A caller can
// therefore rely on the number of parts to refuse a malformed name.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = s.find(sep, at);
    out.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// Takes digits only, without sign or blanks, and in base 16 only lowercase letters, which is how
// the names here are formatted.
std::optional<std::uint64_t> parseNum(std::string_view s, int base) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

Result<std::string> readAt(std::ifstream& in, std::uint64_t at, std::size_t n) {
  std::string buf(n, '\0');
  // A short read leaves the stream in a failed state, in which it would neither seek nor read
  // again; the streams passed here are used for many reads.
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  in.read(buf.data(), static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(in.gcount()) != n) return Error("the file is shorter than it says");
  return buf;
}

// The trailer of the segment at `path`, checked against what its name says.
Result<segmentInfo> readTrailer(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size < kTrailerBytes) return Error("the segment is too short");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("the segment can't be opened");
  auto t = readAt(in, size - kTrailerBytes, kTrailerBytes);
  if (!t) return t.error();
  const std::string_view tr = *t;
  if (tr.substr(0, 8) != kSegMagic) return Error("the segment's trailer isn't one");
  segmentInfo s;
  s.path = platform::pathText(path);
  s.pageSize = static_cast<std::uint32_t>(getLE(tr, 8, 4));
  s.magic = static_cast<std::uint32_t>(getLE(tr, 12, 4));
  s.from.salt1 = static_cast<std::uint32_t>(getLE(tr, 16, 4));
  s.from.salt2 = static_cast<std::uint32_t>(getLE(tr, 20, 4));
  const auto first = static_cast<std::uint32_t>(getLE(tr, 24, 4));
  s.last = static_cast<std::uint32_t>(getLE(tr, 28, 4));
  // `from` is the place just before the segment, so a first frame of 1 gives frame 0, the start of
  // the log. A first frame of 0 would wrap round here, but the check below refuses it.
  s.from.frame = first - 1;
  s.from.ck1 = static_cast<std::uint32_t>(getLE(tr, 32, 4));
  s.from.ck2 = static_cast<std::uint32_t>(getLE(tr, 36, 4));
  const auto commits = getLE(tr, 40, 4);
  const auto clinicLen = getLE(tr, 44, 4);
  s.seq = getLE(tr, 48, 8);
  s.firstUs = static_cast<std::int64_t>(getLE(tr, 56, 8));
  s.lastUs = static_cast<std::int64_t>(getLE(tr, 64, 8));
  s.endCk1 = static_cast<std::uint32_t>(getLE(tr, 72, 4));
  s.endCk2 = static_cast<std::uint32_t>(getLE(tr, 76, 4));
  const std::uint64_t frameBytes = kFrameHeaderBytes + s.pageSize;
  // The parts must add up to the file's size exactly. Three frames of 4096-byte pages with 24-byte
  // headers take 12360 bytes; one commit adds 16, a clinic text of 10 bytes adds 10 and the
  // trailer 88, so the file must have 12474. The sum over the contents isn't looked at here, since
  // that takes reading the whole file; rebuild does it.
  if (first < 1 || s.last < first || s.pageSize < 512 || commits < 1 ||
      size != (s.last - first + 1) * frameBytes + commits * 16 + clinicLen + kTrailerBytes) {
    return Error("the segment's trailer doesn't match its size");
  }
  if (clinicLen > 0) {
    auto c = readAt(in, size - kTrailerBytes - clinicLen, clinicLen);
    if (!c) return c.error();
    s.clinic = *c;
  }
  // The name is built again from the trailer and must match to the letter, so a renamed segment is
  // refused, and the sequence number that listGenerations takes from the name is also the
  // trailer's.
  if (platform::pathText(path.filename()) != segmentName(s)) return Error("the segment's name doesn't match it");
  return s;
}

// The name's place of a snapshot: snapshot-<salt1><salt2>-<frame>-<time>.db.
std::optional<std::pair<walPlace, std::int64_t>> parseSnapshotName(std::string_view name) {
  if (!name.starts_with("snapshot-") || !name.ends_with(".db")) return std::nullopt;
  // The 12 characters taken off are the 9 of "snapshot-" and the 3 of ".db"; the test above
  // guarantees that they are there.
  const auto parts = split(name.substr(9, name.size() - 12), '-');
  if (parts.size() != 3 || parts[0].size() != 16) return std::nullopt;
  const auto s1 = parseNum(parts[0].substr(0, 8), 16), s2 = parseNum(parts[0].substr(8), 16);
  const auto frame = parseNum(parts[1], 10);
  const auto us = parseStamp(parts[2]);
  if (!s1 || !s2 || !frame || !us) return std::nullopt;
  walPlace p;
  p.salt1 = static_cast<std::uint32_t>(*s1);
  p.salt2 = static_cast<std::uint32_t>(*s2);
  p.frame = static_cast<std::uint32_t>(*frame);
  return std::make_pair(p, *us);
}

// Whether `next` continues right where `at` stands: the same log at the next frame and the same
// checksum, or a log begun anew (the server restarts the log only once every frame of the last
// one was copied and folded in).
bool continues(const walPlace& at, const segmentInfo& next, bool checksums) {
  if (next.from.salt1 == at.salt1 && next.from.salt2 == at.salt2) {
    // If the last segment ended at frame 120, the next must have 120 here, its own first frame
    // being 121.
    return next.from.frame == at.frame && (!checksums || (next.from.ck1 == at.ck1 && next.from.ck2 == at.ck2));
  }
  return next.from.frame == 0;
}

}  // namespace

std::int64_t toMicros(CopyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

CopyClock::time_point fromMicros(std::int64_t us) {
  return CopyClock::time_point(std::chrono::duration_cast<CopyClock::duration>(std::chrono::microseconds(us)));
}

Result<walHeader> parseWalHeader(std::string_view b) {
  if (b.size() < kWalHeaderBytes) return Error("the log has no header");
  walHeader h;
  h.magic = getBE(b, 0);
  if ((h.magic & ~1u) != kWalMagic) return Error("the log's header isn't one");
  h.pageSize = getBE(b, 8);
  h.salt1 = getBE(b, 16);
  h.salt2 = getBE(b, 20);
  h.ck1 = getBE(b, 24);
  h.ck2 = getBE(b, 28);
  std::uint32_t s1 = 0, s2 = 0;
  // The header's checksum covers its first 24 bytes and starts from zero. Its result also seeds
  // the chain of the frames, so the first frame is checked from these two values.
  walChecksum(h.magic, b.substr(0, 24), s1, s2);
  if (s1 != h.ck1 || s2 != h.ck2) return Error("the log's header fails its checksum");
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
  // 4096 and is refused.
  if (h.pageSize < 512 || h.pageSize > 65536 || (h.pageSize & (h.pageSize - 1)) != 0) {
    return Error("the log's page size isn't one");
  }
  return h;
}

// A running checksum: `s1` and `s2` come in as the sums so far and go out extended, so a chain can
// be fed in pieces. It takes two 32-bit words at a time and lets the sums wrap. From 0 and 0, the
// words 1 and 2 give 1 and 3; the same words again give 5 and 10. Bytes past the last full 8 are
// left out, so each piece should be a multiple of 8 long.
void walChecksum(std::uint32_t magic, std::string_view bytes, std::uint32_t& s1, std::uint32_t& s2) {
  const bool big = (magic & 1) != 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size() / 8;
  std::uint32_t a = s1, b = s2;
  for (std::size_t i = 0; i < n; ++i, p += 8) {
    std::uint32_t x0, x1;
    if (big) {
      x0 = getBE(p);
      x1 = getBE(p + 4);
    } else {
      x0 = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
      x1 = std::uint32_t{p[4]} | (std::uint32_t{p[5]} << 8) | (std::uint32_t{p[6]} << 16) | (std::uint32_t{p[7]} << 24);
    }
    a += x0 + b;
    b += x1 + a;
  }
  s1 = a;
  s2 = b;
}

std::string generationName(CopyClock::time_point t) {
  std::random_device rd;
  // The random part keeps apart two generations begun in the same millisecond. The time must stay
  // first, up to the first dash, because pruneGenerations reads it there.
  return fmt::format("{}-{:08x}", stamp(toMicros(t), true), static_cast<std::uint32_t>(rd()));
}

std::string snapshotName(const walPlace& at, std::int64_t us) {
  // parseSnapshotName takes this apart again, so the two must change together. The time keeps only
  // milliseconds, so the one read back may be up to 999 microseconds earlier than `us`.
  return fmt::format("snapshot-{:08x}{:08x}-{:08}-{}.db", at.salt1, at.salt2, at.frame, stamp(us, true));
}

std::string segmentName(const segmentInfo& s) {
  // The ten digits in front are what listGenerations orders the files by. Sequence 7, from frame
  // 120 to 125, starts with 0000000007, then the salt, then 00000121 and 00000125.
  return fmt::format("{:010}-{:08x}-{:08}-{:08}-{}-{}.seg", s.seq, s.from.salt1, s.from.frame + 1, s.last,
                     stamp(s.firstUs, true), stamp(s.lastUs, true));
}

std::vector<generationInfo> listGenerations(const std::string& copyFolder) {
  std::vector<generationInfo> out;
  const fs::path root = platform::u8Path(copyFolder) / std::string(kContinuousFolder);
  std::error_code ec;
  // A folder that is missing or can't be opened sets `ec`, so the loop doesn't run and the list is
  // empty rather than an error.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    generationInfo g;
    g.name = platform::pathText(it->path().filename());
    g.path = platform::pathText(it->path());
    std::vector<std::pair<std::uint64_t, fs::path>> segs;
    std::error_code ec2;
    for (fs::directory_iterator f(it->path(), ec2), fend; !ec2 && f != fend; f.increment(ec2)) {
      // A segment still being written ends in ".part" and matches neither form below, so one left
      // by a kill isn't counted.
      const std::string name = platform::pathText(f->path().filename());
      if (auto snap = parseSnapshotName(name)) {
        g.snapshot = platform::pathText(f->path());
        g.start = snap->first;
        g.snapshotUs = snap->second;
      } else if (name.ends_with(".seg") && name.size() > 11) {
        if (auto seq = parseNum(name.substr(0, 10), 10)) segs.emplace_back(*seq, f->path());
      }
    }
    // Frames hold only changed pages, so segments without a snapshot can't give a database.
    if (g.snapshot.empty()) continue;
    std::sort(segs.begin(), segs.end());
    walPlace at = g.start;
    std::uint64_t want = 1;
    // The run stops at the first segment that is unreadable or doesn't follow, since those after
    // it build on it. With files 1, 2 and 4, the generation is still listed with 1 and 2, and
    // `problem` names 4.
    for (const auto& [seq, path] : segs) {
      auto seg = readTrailer(path);
      if (!seg) {
        g.problem = fmt::format("{}: {}", platform::pathText(path.filename()), seg.error().text());
        break;
      }
      // The snapshot's name doesn't carry the checksum at its place: the first segment's frames
      // are checked from its own start.
      if (seq != want || !continues(at, *seg, want > 1)) {
        g.problem = fmt::format("{} doesn't follow the segment before it", platform::pathText(path.filename()));
        break;
      }
      // The place after this segment's last frame, with the checksum reached there. It is taken
      // before the segment is moved into the list on the next line.
      at = walPlace{seg->from.salt1, seg->from.salt2, seg->last, seg->endCk1, seg->endCk2};
      g.segments.push_back(std::move(seg).value());
      ++want;
    }
    out.push_back(std::move(g));
  }
  // Oldest snapshot first, with the name to settle ties; restoreSpans, generationFor and
  // pruneGenerations depend on this order.
  std::sort(out.begin(), out.end(), [](const generationInfo& a, const generationInfo& b) {
    return a.snapshotUs != b.snapshotUs ? a.snapshotUs < b.snapshotUs : a.name < b.name;
  });
  return out;
}

// `frames` must start right after `from` and hold whole frames, and `commits` must be in time
// order, because its first and last entries become the segment's time range. `before` is told the
// full number of bytes about to be written and can refuse them.
Result<segmentInfo> writeSegment(const std::string& generationPath, std::uint64_t seq, const walPlace& from,
                                 std::uint32_t magic, std::uint32_t pageSize, std::string_view frames,
                                 const std::vector<commitMark>& commits, const std::string& clinic,
                                 const std::function<Error(std::uint64_t)>& before) {
  const std::size_t frameBytes = kFrameHeaderBytes + pageSize;
  if (frames.empty() || frames.size() % frameBytes != 0 || commits.empty()) return Error("no whole frames to copy");
  const auto count = static_cast<std::uint32_t>(frames.size() / frameBytes);
  // The chain from `from`, frame by frame, as the engine checks it on recovery.
  std::uint32_t s1 = from.ck1, s2 = from.ck2;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view f = frames.substr(i * frameBytes, frameBytes);
    if (getBE(f, 8) != from.salt1 || getBE(f, 12) != from.salt2) return Error("a frame belongs to another log");
    // The chain covers the first 8 bytes of a frame's header (page number and size after commit)
    // and then the page itself. The salts are compared on their own above, and the stored checksum
    // can't cover itself.
    walChecksum(magic, f.substr(0, 8), s1, s2);
    walChecksum(magic, f.substr(kFrameHeaderBytes), s1, s2);
    if (getBE(f, 16) != s1 || getBE(f, 20) != s2) return Error("a frame fails its checksum");
  }
  // Bytes 4 to 7 of a frame's header hold the database's size in pages after a commit, and zero in
  // other frames. A segment must end on a commit, because rebuild starts each segment with no
  // pages pending and would drop those of an unfinished one.
  if (getBE(frames, (count - 1) * frameBytes + 4) == 0) return Error("the last frame isn't a commit");

  segmentInfo s;
  s.seq = seq;
  s.from = from;
  s.last = from.frame + count;
  s.pageSize = pageSize;
  s.magic = magic;
  s.endCk1 = s1;
  s.endCk2 = s2;
  s.firstUs = commits.front().us;
  s.lastUs = commits.back().us;
  s.clinic = clinic;

  std::string tail;
  for (const auto& c : commits) {
    // Each entry takes 16 bytes: the frame's number in the log, not in this segment, then four
    // zero bytes, then the time.
    putLE(tail, c.frame, 4);
    putLE(tail, 0, 4);
    putLE(tail, static_cast<std::uint64_t>(c.us), 8);
  }
  tail += clinic;
  const std::size_t trailerAt = tail.size();
  tail += kSegMagic;
  putLE(tail, pageSize, 4);
  putLE(tail, magic, 4);
  putLE(tail, from.salt1, 4);
  putLE(tail, from.salt2, 4);
  putLE(tail, from.frame + 1, 4);
  putLE(tail, s.last, 4);
  putLE(tail, from.ck1, 4);
  putLE(tail, from.ck2, 4);
  putLE(tail, commits.size(), 4);
  putLE(tail, clinic.size(), 4);
  putLE(tail, seq, 8);
  putLE(tail, static_cast<std::uint64_t>(s.firstUs), 8);
  putLE(tail, static_cast<std::uint64_t>(s.lastUs), 8);
  putLE(tail, s1, 4);
  putLE(tail, s2, 4);
  fnv64 sum;
  // The sum is taken before its own 8 bytes are appended, so a reader must leave out the last 8
  // bytes of the file.
  sum.add(frames);
  sum.add(tail);
  putLE(tail, sum.h, 8);
  if (tail.size() - trailerAt != kTrailerBytes) return Error("the segment's trailer is the wrong size");

  const std::string final = platform::pathText(platform::u8Path(generationPath) / segmentName(s));
  const std::string part = final + ".part";
  auto own = platform::OwnFile::create(part);
  if (!own) return own.error();
  // Asked once the temporary file exists; a refusal goes the same way as a failed write and
  // removes it.
  Error err = before ? before(frames.size() + tail.size()) : Error();
  if (!err) err = own->write(frames);
  if (!err) err = own->write(tail);
  // The contents must be on disk before the rename, or a power cut could leave the final name on a
  // file that isn't whole.
  if (!err) err = own->sync();
  own->close();
  std::error_code ec;
  if (err) {
    fs::remove(platform::u8Path(part), ec);
    return err;
  }
  crashPoint("segment-written");
  if (auto moved = platform::replaceFile(part, final)) {
    fs::remove(platform::u8Path(part), ec);
    return moved;
  }
  crashPoint("segment-renamed");
  // The rename itself lasts only once the folder is synced. An error here comes after it, so the
  // caller may be told of a failure while the segment stands under its final name.
  if (auto synced = platform::syncFolder(generationPath)) return synced;
  s.path = final;
  return s;
}

Result<std::vector<commitMark>> segmentCommits(const segmentInfo& s) {
  std::error_code ec;
  const auto size = fs::file_size(platform::u8Path(s.path), ec);
  if (ec) return errorf("{} can't be read", s.path);
  std::ifstream in(platform::u8Path(s.path), std::ios::binary);
  auto t = readAt(in, size - kTrailerBytes, kTrailerBytes);
  if (!t) return t.error();
  const auto commits = getLE(*t, 40, 4);
  const auto clinicLen = getLE(*t, 44, 4);
  // The table is found by counting back from the end. In a file of 12474 bytes with one commit and
  // a clinic text of 10, it starts at 12474 - 88 - 10 - 16 = 12360, right after the frames.
  auto table = readAt(in, size - kTrailerBytes - clinicLen - commits * 16, static_cast<std::size_t>(commits * 16));
  if (!table) return table.error();
  std::vector<commitMark> out;
  for (std::uint64_t c = 0; c < commits; ++c) {
    out.push_back(commitMark{static_cast<std::uint32_t>(getLE(*table, c * 16, 4)),
                             static_cast<std::int64_t>(getLE(*table, c * 16 + 8, 8))});
  }
  return out;
}

namespace {

// Reads segment files by index, a few kept open.
class segmentReader {
 public:
  explicit segmentReader(const std::vector<segmentInfo>& segs) : segs_(segs) {}
  Result<std::string> read(std::size_t seg, std::uint64_t at, std::size_t n) {
    std::ifstream* in = nullptr;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->first == seg) {
        open_.splice(open_.begin(), open_, it);
        in = open_.front().second.get();
        break;
      }
    }
    if (!in) {
      if (open_.size() >= 32) open_.pop_back();
      open_.emplace_front(seg, std::make_unique<std::ifstream>(platform::u8Path(segs_[seg].path), std::ios::binary));
      in = open_.front().second.get();
      if (!*in) return errorf("{} can't be opened", segs_[seg].path);
    }
    return readAt(*in, at, n);
  }

 private:
  const std::vector<segmentInfo>& segs_;
  std::list<std::pair<std::size_t, std::unique_ptr<std::ifstream>>> open_;
};

struct pageSource {
  std::size_t seg;     // index, or npos for the snapshot
  std::uint64_t at;    // offset of the page's bytes in that file
};

}  // namespace

Result<rebuilt> rebuild(const generationInfo& g, const rebuildTarget& target, const std::string& out,
                        const std::function<void()>& progressed) {
  std::error_code ec;
  std::ifstream snap(platform::u8Path(g.snapshot), std::ios::binary);
  if (!snap) return errorf("the snapshot {} can't be opened", g.snapshot);
  auto head = readAt(snap, 0, 100);
  if (!head) return wrap(head.error(), "the snapshot {}", g.snapshot);
  // The page size is a big-endian 16-bit number at offset 16 of the database header, so bytes 0x10
  // and 0x00 give 4096. As 65536 doesn't fit in it, the value 1 stands for that.
  std::uint32_t pageSize = (static_cast<unsigned char>((*head)[16]) << 8) | static_cast<unsigned char>((*head)[17]);
  if (pageSize == 1) pageSize = 65536;
  const auto snapBytes = fs::file_size(platform::u8Path(g.snapshot), ec);
  if (ec || pageSize < 512 || snapBytes % pageSize != 0) return errorf("the snapshot {} isn't whole", g.snapshot);
  std::uint64_t dbPages = snapBytes / pageSize;

  rebuilt result;
  // The result starts as the snapshot itself, which is what comes out when no commit is taken from
  // the segments.
  result.us = g.snapshotUs;
  result.place = g.start;
  if (target.atUs && *target.atUs < g.snapshotUs) return Error("the moment is before the copy's first snapshot");
  const bool placeIsSnapshot = target.place && target.place->frame == g.start.frame &&
                               target.place->salt1 == g.start.salt1 && target.place->salt2 == g.start.salt2;

  // Which frame holds each page's newest image up to the target, checking each segment whole.
  std::map<std::uint32_t, pageSource> pages;
  bool reached = placeIsSnapshot;
  std::string trusted = "its snapshot";
  for (std::size_t si = 0; si < g.segments.size() && !reached; ++si) {
    const auto& s = g.segments[si];
    // Segments follow each other in time, so none after this one can hold a commit early enough.
    if (target.atUs && s.firstUs > *target.atUs) break;
    if (s.pageSize != pageSize) return errorf("{} has another page size than the snapshot", s.path);
    std::ifstream in(platform::u8Path(s.path), std::ios::binary);
    const auto size = fs::file_size(platform::u8Path(s.path), ec);
    auto damaged = [&](std::string_view why) {
      return errorf("the continuous copy is damaged at {} ({}); it can be trusted up to {}",
                    fs::path(platform::u8Path(s.path)).filename().string(), why, trusted);
    };
    if (!in || ec) return damaged("it can't be read");
    auto whole = readAt(in, 0, static_cast<std::size_t>(size));
    if (!whole) return damaged(whole.error().text());
    const std::string_view data = *whole;
    fnv64 sum;
    sum.add(data.substr(0, data.size() - 8));
    if (sum.h != getLE(data, data.size() - 8, 8)) return damaged("its checksum doesn't match");
    if (progressed) progressed();
    const std::size_t frameBytes = kFrameHeaderBytes + pageSize;
    const std::uint32_t count = s.last - s.from.frame;
    const std::size_t commitsAt = count * frameBytes;
    const auto commits = getLE(data, data.size() - kTrailerBytes + 40, 4);
    std::map<std::uint32_t, std::int64_t> commitTimes;
    for (std::uint64_t c = 0; c < commits; ++c) {
      commitTimes[static_cast<std::uint32_t>(getLE(data, commitsAt + c * 16, 4))] =
          static_cast<std::int64_t>(getLE(data, commitsAt + c * 16 + 8, 8));
    }
    // The chain starts from the segment's own starting checksum; listGenerations has already
    // matched it to the end of the segment before, except for the first one or where the log began
    // anew.
    std::uint32_t s1 = s.from.ck1, s2 = s.from.ck2;
    std::map<std::uint32_t, pageSource> pending;  // this commit's pages, kept once it is whole
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string_view f = data.substr(i * frameBytes, frameBytes);
      const std::uint32_t frame = s.from.frame + 1 + i;
      if (getBE(f, 8) != s.from.salt1 || getBE(f, 12) != s.from.salt2) return damaged("a frame of another log");
      walChecksum(s.magic, f.substr(0, 8), s1, s2);
      walChecksum(s.magic, f.substr(kFrameHeaderBytes), s1, s2);
      if (getBE(f, 16) != s1 || getBE(f, 20) != s2) return damaged("a frame fails its checksum");
      // A page written twice in a commit keeps its later frame. Only the position is kept, not the
      // bytes, so memory holds the contents of one segment at a time.
      pending[getBE(f, 0)] = pageSource{si, i * frameBytes + kFrameHeaderBytes};
      const std::uint32_t sizeAfter = getBE(f, 4);
      if (sizeAfter == 0) continue;
      const auto t = commitTimes.find(frame);
      const std::int64_t us = t == commitTimes.end() ? s.lastUs : t->second;
      // Tested before the commit's pages are merged, so a commit past the moment leaves no trace.
      // With commits at seconds 1 and 5 and a target of 3, the result is the database as of second
      // 1.
      if (target.atUs && us > *target.atUs) {
        reached = true;
        break;
      }
      for (auto& [pg, src] : pending) pages[pg] = src;
      pending.clear();
      // A commit can also shrink the database; pages past the new size may remain in the map, but
      // the writing loop ends at this count.
      dbPages = sizeAfter;
      result.us = us;
      result.place = walPlace{s.from.salt1, s.from.salt2, frame, s1, s2};
      trusted = "its commit of " + stamp(us, true);
      if (target.place && target.place->salt1 == s.from.salt1 && target.place->salt2 == s.from.salt2 &&
          target.place->frame == frame) {
        reached = true;
        break;
      }
    }
  }
  // Running out of segments isn't an error in the loop, so whether the wanted commit was really
  // reached is settled here.
  if (target.place && !(result.place.frame == target.place->frame && result.place.salt1 == target.place->salt1 &&
                        result.place.salt2 == target.place->salt2)) {
    return Error("the continuous copy doesn't reach that commit yet");
  }

  // Written page by page in order: from the newest frame of it, else from the snapshot.
  auto own = platform::OwnFile::create(out);
  if (!own) return own.error();
  Error err;
  segmentReader segs(g.segments);
  std::string chunk;
  for (std::uint32_t pg = 1; pg <= dbPages && !err; ++pg) {
    std::string bytes;
    if (const auto it = pages.find(pg); it != pages.end()) {
      auto r = segs.read(it->second.seg, it->second.at, pageSize);
      if (!r) err = r.error();
      else bytes = std::move(r).value();
    } else {
      // Pages count from 1, so page 3 of 4096 bytes starts at 8192. A page past the snapshot's end
      // that no frame supplies makes the read fall short and ends the rebuild.
      auto r = readAt(snap, static_cast<std::uint64_t>(pg - 1) * pageSize, pageSize);
      if (!r) err = errorf("the snapshot {} lacks page {}", g.snapshot, pg);
      else bytes = std::move(r).value();
    }
    if (err) break;
    // Page 1 says the file is in rollback mode, so it opens without a log of its own; the
    // server's connections set WAL mode again.
    if (pg == 1) bytes[18] = bytes[19] = 1;
    chunk += bytes;
    // Pages are gathered into writes of about 1 MiB, which is 256 pages of 4096 bytes; the last
    // page flushes what remains.
    if (chunk.size() >= (1u << 20) || pg == dbPages) {
      err = own->write(chunk);
      chunk.clear();
      if (progressed) progressed();
    }
  }
  if (!err) err = own->sync();
  own->close();
  if (err) {
    fs::remove(platform::u8Path(out), ec);
    return err;
  }
  return result;
}

// Joins the generations' time ranges where they touch or overlap, given oldest first: 10-50, 40-90
// and 95-99 become 10-90 and 95-99. Taking the larger end keeps a range that lies inside another
// from shortening it.
std::vector<restoreSpan> restoreSpans(const std::vector<generationInfo>& gens) {
  std::vector<restoreSpan> spans;
  for (const auto& g : gens) {
    restoreSpan s{g.snapshotUs, g.lastUs()};
    if (!spans.empty() && s.fromUs <= spans.back().toUs) {
      spans.back().toUs = std::max(spans.back().toUs, s.toUs);
    } else {
      spans.push_back(s);
    }
  }
  return spans;
}

// Where ranges overlap, the newest generation that covers the moment is taken. With ranges 10-90
// and 95-99, moment 92 gives null and 120 gives the second. The pointer leads into `gens`, so that
// vector must stay unchanged while it is used.
const generationInfo* generationFor(const std::vector<generationInfo>& gens, std::int64_t atUs) {
  // After the newest commit copied, the newest state is the one to give: a server stopped keeps
  // it until it runs again, and one that was killed copied all it could.
  if (!gens.empty() && atUs > gens.back().lastUs()) return &gens.back();
  for (auto it = gens.rbegin(); it != gens.rend(); ++it) {
    if (atUs >= it->snapshotUs && atUs <= it->lastUs()) return &*it;
  }
  return nullptr;
}

void pruneGenerations(const std::string& copyFolder, std::int64_t keepFromUs) {
  const auto gens = listGenerations(copyFolder);
  // A folder begun before the moment kept from that never got its snapshot (a kill, or a share
  // that stopped answering, while it was written) holds nothing a restore uses: it goes too.
  // Its name tells when it was begun; no snapshot is written that long.
  const fs::path root = platform::u8Path(copyFolder) / std::string(kContinuousFolder);
  std::error_code seen;
  for (fs::directory_iterator it(root, seen), end; !seen && it != end; it.increment(seen)) {
    const std::string name = platform::pathText(it->path().filename());
    const std::string path = platform::pathText(it->path());
    // A folder whose name doesn't begin with a time in the form of generationName isn't one of
    // these and is left alone.
    const auto begun = parseStamp(std::string_view(name).substr(0, name.find('-')));
    std::error_code kind;
    if (!begun || *begun >= keepFromUs || !it->is_directory(kind)) continue;
    if (std::none_of(gens.begin(), gens.end(), [&](const generationInfo& g) { return g.path == path; })) {
      std::error_code gone;
      fs::remove_all(it->path(), gone);  // tried again at the next prune
    }
  }
  // The bound leaves out the newest generation, so it stays however old it is. With 100 as the
  // moment kept from, a generation ending at 60 goes if the next starts at 80, but stays if the
  // next starts at 110.
  for (std::size_t i = 0; i + 1 < gens.size(); ++i) {
    // A generation goes only when the next one starts before the moment kept from, so every
    // moment from then on stays restorable.
    if (gens[i].lastUs() < keepFromUs && gens[i + 1].snapshotUs <= keepFromUs) {
      std::error_code ec;
      fs::remove_all(platform::u8Path(gens[i].path), ec);  // tried again at the next prune
    }
  }
}

}  // namespace velnor::store
