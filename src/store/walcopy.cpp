#include "store/walcopy.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/crashpoint.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace velnor::store {

namespace fs = std::filesystem;

namespace {

std::uint32_t getBE(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int64_t nowUs() { return toMicros(Clock::now()); }

// What a look at the log found past a place.
struct scanned {
  std::string bytes;                  // whole frames, the last a commit
  std::vector<std::uint32_t> commits;  // the commit frames among them
  walPlace from;                      // the place they continue (a new log's start when newLog)
  walPlace end;                       // the place after the last commit
  walHeader header;
  bool newLog = false;
  bool gap = false;  // the log was begun anew while frames of the last one weren't all copied
};

std::string sizeText(std::uint64_t bytes) {
  return bytes >= (1u << 20) ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} KiB", bytes >> 10);
}

bool samePlace(const walPlace& a, const walPlace& b) {
  return a.salt1 == b.salt1 && a.salt2 == b.salt2 && a.frame == b.frame;
}

std::string readBytes(std::ifstream& in, std::uint64_t at, std::size_t n) {
  std::string buf(n, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  in.read(buf.data(), static_cast<std::streamsize>(n));
  buf.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return buf;
}

// The committed frames of the log at `walPath` past `from`, up to the first commit past `most`
// bytes. Frames are taken as the engine's recovery takes them: each with the log's salts and the
// running checksum; the first that fails ends them, and only whole commits count. `folded` is
// where every frame was folded into the database file, so a log begun anew may follow it.
Result<scanned> scanLog(const std::string& walPath, const walPlace& from, const std::optional<walPlace>& folded,
                        std::size_t most) {
  scanned out;
  out.from = from;
  out.end = from;
  std::ifstream in(platform::u8Path(walPath), std::ios::binary);
  if (!in) return out;  // no log yet
  auto hdr = parseWalHeader(readBytes(in, 0, kWalHeaderBytes));
  if (!hdr) return out;  // none yet, or one being begun
  out.header = *hdr;
  const std::uint64_t frameBytes = kFrameHeaderBytes + hdr->pageSize;
  walPlace start = from;
  if (hdr->salt1 != from.salt1 || hdr->salt2 != from.salt2) {
    if (!(folded && samePlace(*folded, from))) {
      out.gap = true;
      return out;
    }
    start = walPlace{hdr->salt1, hdr->salt2, 0, hdr->ck1, hdr->ck2};
    out.newLog = true;
  } else if (from.frame == 0) {
    start.ck1 = hdr->ck1;
    start.ck2 = hdr->ck2;
  } else {
    // The frame copied last must still be there as it was.
    const std::string f = readBytes(in, kWalHeaderBytes + (from.frame - 1) * frameBytes, kFrameHeaderBytes);
    if (f.size() != kFrameHeaderBytes || getBE(f, 16) != from.ck1 || getBE(f, 20) != from.ck2) {
      out.gap = true;
      return out;
    }
  }
  out.from = start;
  out.end = start;

  // First the frames' headers and checksums alone, to find the commit to stop at.
  std::uint32_t s1 = start.ck1, s2 = start.ck2;
  std::uint32_t frame = start.frame;
  std::uint64_t bytes = 0;
  walPlace lastCommit = start;
  std::vector<std::uint32_t> commits;
  for (;;) {
    const std::string f = readBytes(in, kWalHeaderBytes + frame * frameBytes, frameBytes);
    if (f.size() != frameBytes) break;
    if (getBE(f, 8) != start.salt1 || getBE(f, 12) != start.salt2) break;
    walChecksum(hdr->magic, std::string_view(f).substr(0, 8), s1, s2);
    walChecksum(hdr->magic, std::string_view(f).substr(kFrameHeaderBytes), s1, s2);
    if (getBE(f, 16) != s1 || getBE(f, 20) != s2) break;
    ++frame;
    bytes += frameBytes;
    if (getBE(f, 4) != 0) {
      lastCommit = walPlace{start.salt1, start.salt2, frame, s1, s2};
      commits.push_back(frame);
      if (bytes >= most) break;
    }
  }
  if (lastCommit.frame == start.frame) return out;
  out.bytes = readBytes(in, kWalHeaderBytes + start.frame * frameBytes,
                        static_cast<std::size_t>((lastCommit.frame - start.frame) * frameBytes));
  if (out.bytes.size() != (lastCommit.frame - start.frame) * frameBytes) {
    return Error("the log was shorter when read again");
  }
  out.commits = std::move(commits);
  out.end = lastCommit;
  return out;
}

// Copies the database file into `part` (made new, synced) with page 1 saying rollback mode, so
// that the copy opens alone, without a log. The file is read a piece at a time under the job's
// lock and closed between pieces: once the job is given up it reads no more, so the log may be
// folded into the file and the file replaced while the write still hangs.
Error copySnapshot(folderJob& job, const std::string& from, const std::string& part,
                   const std::function<Error(std::uint64_t)>& before) {
  auto own = platform::OwnFile::create(part);
  if (!own) return own.error();
  // Page 1's bytes 18 and 19 say which journal mode the file is in: 1, rollback.
  Error err = copyInPieces(
      job, job.mu, from, *own, [&](std::uint64_t) { return job.abandoned ? Error("abandoned") : Error(); },
      [&](std::string& chunk, std::uint64_t at, std::size_t n) {
        if (at == 0 && n > 19) chunk[18] = chunk[19] = 1;
        return before ? before(at + n) : Error();
      });
  if (!err) err = own->sync();
  own->close();
  if (err) {
    std::error_code ec;
    fs::remove(platform::u8Path(part), ec);
  }
  return err;
}

Error beginRead(sqlite::Conn& c) {
  if (auto err = c.Exec("BEGIN")) return err;
  // The read begins with the first statement that reads.
  return c.Exec("SELECT count(*) FROM sqlite_schema");
}

}  // namespace

struct ContinuousCopy::tail {
  scanned frames;
  std::vector<commitMark> commits;
};

ContinuousCopy::ContinuousCopy(Store& st, copySettings settings, std::function<std::string()> folder,
                               std::function<std::string()> clinic, std::function<void(const std::string&)> log)
    : st_(st), set_(settings), folder_(std::move(folder)), clinic_(std::move(clinic)), log_(std::move(log)) {}

ContinuousCopy::~ContinuousCopy() { finish(); }

Error ContinuousCopy::openConns() {
  // Never the one to make records.db: while it is away (a wipe, or records moved aside and not
  // yet replaced) the one that moved them may still put them back.
  if (!st_.exists()) return errorf("{} isn't there", st_.path());
  auto k = st_.open();
  if (!k) return k.error();
  auto c = st_.open();
  if (!c) return c.error();
  Error err = k.value()->KeepLogOnClose();
  if (!err) err = c.value()->KeepLogOnClose();
  // The write lock is only ever wanted for a moment: when a writer holds it, the fold waits for
  // the next round instead of for it.
  if (err) return err;
  k.value()->BusyPoll(std::chrono::milliseconds(200));
  keeper_ = std::move(k).value();
  ckpt_ = std::move(c).value();
  return {};
}

void ContinuousCopy::closeConns() {
  if (keeper_) (void)keeper_->Close();  // read only: nothing is lost
  if (ckpt_) (void)ckpt_->Close();
  keeper_.reset();
  ckpt_.reset();
}

Error ContinuousCopy::start() {
  if (auto err = openConns()) return err;
  seam_ = st_.copyWriteSeam();
  st_.setHolder(this);
  thread_ = std::thread([this] { run(); });
  return {};
}

void ContinuousCopy::finish() {
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    finished_ = true;
    stopping_ = true;
    // The write under way and the final copy after it share one bound.
    finalBy_ = folderJob::steady::now() + set_.lastCopy;
    if (job_) job_->poke();
    if (checkJob_) checkJob_->poke();
  }
  cv_.notify_all();
  st_.commits().wake();
  if (thread_.joinable()) thread_.join();
  const auto oldest = st_.commits().notes();
  const std::string behind = oldest.empty() ? std::string("last made") : "since " + rfc3339UTC(fromMicros(oldest.front().us));
  if (checker_.joinable()) checker_.join();
  st_.setHolder(nullptr);
  if (keeper_ && !genPath_.empty()) {
    // Every commit made before the stop goes to the copy, and only then is the log folded.
    Error err = writePending();
    for (int i = 0; !err && i < 64; ++i) {
      const auto before = pos_;
      err = copyNew(false);
      if (samePlace(before, pos_)) break;
    }
    if (!err) {
      fold();
      err = writePending();
    }
    if (err) {
      log_(fmt::format("continuous copy to {}: the commits {} weren't copied there ({}); they are folded into "
                       "records.db and the next start begins a new generation",
                       genFolder_, behind,
                       err.text()));
      (void)ckpt_->Checkpoint();  // nothing waits for them any more
    }
  } else if (keeper_) {
    const auto st = status();
    if (!st.folder.empty() && !st.problem.empty()) {
      log_(fmt::format("continuous copy to {}: the commits {} weren't copied there ({}); the next start begins a new "
                       "generation",
                       st.folder, st.problemSince ? "since " + rfc3339UTC(*st.problemSince) : std::string("lately"),
                       st.problem));
      // Nothing waits for them any more: the log is folded regardless.
      (void)ckpt_->Checkpoint();
    }
    foldPlain();
  }
  closeConns();
}

void ContinuousCopy::letGo() {
  std::unique_lock lk(mu_);
  if (finished_ || !thread_.joinable()) return;
  paused_ = true;
  if (job_) job_->poke();
  if (checkJob_) checkJob_->poke();
  st_.commits().wake();
  cv_.notify_all();
  cv_.wait(lk, [&] { return released_ || stopping_; });
}

void ContinuousCopy::takeUp() {
  {
    std::lock_guard lk(mu_);
    paused_ = false;
  }
  cv_.notify_all();
}

copyStatus ContinuousCopy::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

std::vector<std::int64_t> ContinuousCopy::takeDelays() {
  std::lock_guard lk(mu_);
  return std::exchange(delays_, {});
}

void ContinuousCopy::checkSoon() {
  {
    std::lock_guard lk(mu_);
    checkNow_ = true;
  }
  st_.commits().wake();
}

void ContinuousCopy::run() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (stopping_) return;
      if (paused_) {
        lk.unlock();
        endGeneration("", false);
        closeConns();
        // The check's read of the records ends too, cut short by the let-go.
        if (checker_.joinable()) checker_.join();
        lk.lock();
        released_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !paused_ || stopping_; });
        released_ = false;
        if (stopping_) return;
        continue;  // the next round opens the connections again, once records.db is back
      }
    }
    round();
    seen = st_.commits().waitFor(seen, set_.tick);
    // Commits close together go in one segment: a few a second at most.
    const auto since = Clock::now() - lastSegment_;
    if (since < set_.spacing) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, set_.spacing - since, [&] { return stopping_ || paused_; });
    }
  }
}

void ContinuousCopy::round() {
  const std::string folder = folder_();
  if (!keeper_) {
    // Not while records.db is being made or replaced: the next round tries again.
    bool there = false;
    Error err;
    if (!st_.whileSettled([&] {
          there = st_.exists();
          if (there) err = openConns();
        })) {
      return;
    }
    if (!there) return;  // being replaced: taken up again once it is back
    if (err) {
      setProblem(err, folder);
      return;
    }
  }
  if (!genPath_.empty() && folder != genFolder_) endGeneration("", false);
  {
    std::lock_guard lk(mu_);
    status_.folder = folder;
    status_.walBytes = logBytes();
    if (folder.empty()) {
      status_.problem.clear();
      status_.problemSince.reset();
      status_.unreachable = false;
      status_.behindSince.reset();
    }
  }
  if (folder.empty()) {
    foldPlain();
    return;
  }
  const auto now = Clock::now();
  if (genPath_.empty() && now >= retryAt_) {
    if (auto err = startGeneration(folder)) {
      setProblem(err, folder);
      retryAt_ = now + set_.retry;
    } else {
      setProblem({}, folder);
    }
  }
  if (genPath_.empty()) {
    foldPlain();  // no generation to keep frames for: a new one starts with a snapshot
    return;
  }
  if (now >= retryAt_) {
    Error err = writePending();
    if (!err) err = copyNew(false);
    setProblem(err, folder);
    if (err) retryAt_ = now + set_.retry;
  }
  bool failing;
  {
    std::lock_guard lk(mu_);
    failing = !status_.problem.empty();
    auto notes = st_.commits().notes();
    status_.behindSince.reset();
    if (!notes.empty()) status_.behindSince = fromMicros(notes.front().us);
  }
  if (failing) {
    const auto notes = st_.commits().notes();
    const bool tooFarBehind = !notes.empty() && now - fromMicros(notes.front().us) > set_.behindBound;
    if (logBytes() > set_.walBound) {
      forceFold(fmt::format("the log passed {} while {} couldn't take it", sizeText(set_.walBound), folder));
    } else if (tooFarBehind) {
      forceFold(fmt::format("the copy fell {} behind", formatDuration(set_.behindBound)));
    }
    return;
  }

  // The nightly check, once the day's backup is made, and a new generation after it.
  bool due = false;
  {
    std::lock_guard lk(mu_);
    due = checkNow_;
  }
  const auto lt = platform::toLocal(now);
  const std::string today = fmt::format("{:04}-{:02}-{:02}", lt.year, lt.month, lt.day);
  if (!due && set_.nightly && lt.hour >= set_.checkHour && lastDay_ != today &&
      !nightlyDue(now, set_.checkHour, st_.backups()) && !st_.backups().empty() &&
      st_.backups().front().at >= now - std::chrono::hours(24)) {
    due = true;
  }
  bool checkStuck;
  {
    std::lock_guard lk(mu_);
    checkStuck = checkJob_ && !checkJob_->finished();
  }
  // One check's reads of the folder at a time: a check given up may still hang there.
  if (due && !checking_.load() && !checkStuck) {
    lastDay_ = today;
    nightlyCheck();
    return;
  }
  const bool sameLog = pos_.salt1 == lastFold_.salt1 && pos_.salt2 == lastFold_.salt2;
  // Each fold ends with a moment under the write lock, so while copying they come a few times
  // less often than without.
  if (pos_.frame >= (sameLog ? lastFold_.frame : 0) + 4 * set_.checkpointFrames) {
    lastFold_ = pos_;
    fold();
  }
}

Error ContinuousCopy::startGeneration(const std::string& folder) {
  const auto now = Clock::now();
  const std::string root = platform::pathText(platform::u8Path(folder) / std::string(kContinuousFolder));
  const std::string name = generationName(now);
  const std::string path = platform::pathText(platform::u8Path(root) / name);

  if (auto err = beginRead(*keeper_)) return wrap(err, "can't read {}", st_.path());
  walPlace at;
  bool allFolded = false;
  Error err;
  auto c = ckpt_->Checkpoint();
  if (!c) err = c.error();
  const std::string walPath = st_.path() + "-wal";
  if (!err && c->logFrames > 0) {
    std::ifstream in(platform::u8Path(walPath), std::ios::binary);
    auto hdr = parseWalHeader(readBytes(in, 0, kWalHeaderBytes));
    if (!hdr) {
      err = wrap(hdr.error(), "can't read {}", walPath);
    } else {
      at = walPlace{hdr->salt1, hdr->salt2, static_cast<std::uint32_t>(c->folded), hdr->ck1, hdr->ck2};
      magic_ = hdr->magic;
      pageSize_ = hdr->pageSize;
      if (c->folded > 0) {
        const std::uint64_t frameBytes = kFrameHeaderBytes + hdr->pageSize;
        const std::string f = readBytes(in, kWalHeaderBytes + (at.frame - 1) * frameBytes, kFrameHeaderBytes);
        if (f.size() != kFrameHeaderBytes) err = errorf("{} is shorter than its checkpoint", walPath);
        else at.ck1 = getBE(f, 16), at.ck2 = getBE(f, 20);
      }
      allFolded = c->logFrames == c->folded;
    }
  } else if (!err) {
    allFolded = true;
  }
  const auto us = toMicros(now);
  const std::string final = platform::pathText(platform::u8Path(path) / snapshotName(at, us));
  auto size = std::make_shared<std::uint64_t>(0);
  // The read held meanwhile keeps the log from being folded into the file being copied; a copy
  // given up reads no more of it.
  if (!err) {
    err = inFolder(folder, logBytes(), [db = st_.path(), path, final, folder, seam = seam_, keepFrom = toMicros(now - set_.keep),
                            size](folderJob& job) -> Error {
      if (auto made = platform::makeDirs(path)) return made;
      const std::string part = final + ".part";
      Error e = copySnapshot(job, db, part, seam);
      if (!e) e = checkCopy(part);
      crashPoint("snapshot-written");
      if (!e && job.givenUp()) e = Error("abandoned");
      if (!e) e = platform::replaceFile(part, final);
      if (!e) e = platform::syncFolder(path);
      std::error_code ec;
      if (e) {
        fs::remove(platform::u8Path(part), ec);
        fs::remove_all(platform::u8Path(path), ec);
        return e;
      }
      *size = fs::file_size(platform::u8Path(final), ec);
      pruneGenerations(folder, keepFrom);
      return {};
    });
  }
  (void)keeper_->Exec("COMMIT");
  if (err) return err;
  genPath_ = path;
  genFolder_ = folder;
  seq_ = 0;
  pos_ = at;
  pending_.reset();
  fullFold_.reset();
  if (allFolded) fullFold_ = at;
  logSince_ = 0;
  st_.commits().drop(at.frame);
  {
    std::lock_guard lk(mu_);
    status_.copying = true;
  }
  log_(fmt::format("continuous copy to {}: {} begun with a snapshot of {} bytes", folder, name, *size));
  return {};
}

Error ContinuousCopy::inFolder(const std::string& folder, std::uint64_t logHeld, std::function<Error(folderJob&)> work) {
  if (job_ && !job_->finished()) return errorf("a write to {} is still stuck (is its drive or share answering?)", folder);
  auto job = startFolderJob([folder, reachable = reachable_, work = std::move(work)](folderJob& j) -> Error {
    std::error_code ec;
    const bool there = fs::is_directory(platform::u8Path(folder), ec);
    reachable->store(there);
    if (!there) return errorf("{} isn't reachable", folder);
    Error err = work(j);
    if (err) reachable->store(fs::is_directory(platform::u8Path(folder), ec));  // gone meanwhile?
    return err;
  });
  {
    std::lock_guard lk(mu_);
    job_ = job;
  }
  Error err = awaitFolderJob(*job, set_.writes, [this, logHeld] { return cutShort(logHeld); }, set_.tick);
  // What it leaves behind once it wakes is of a generation that ends here.
  if (err && job->givenUp()) endGeneration(fmt::format("a write there was given up: {}", err.text()), false);
  return err;
}

Error ContinuousCopy::cutShort(std::uint64_t logHeld, bool stopAtOnce) const {
  {
    std::lock_guard lk(mu_);
    if (paused_) return Error("the records are being replaced");
    if (stopAtOnce && stopping_) return Error("the server stopped");
    if (finalBy_ && folderJob::steady::now() >= *finalBy_) {
      return errorf("the server stopped before it was done ({} at most)",
                    formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(set_.lastCopy)));
    }
  }
  if (logBytes() > logHeld + set_.walBound) return errorf("the log passed {}", sizeText(set_.walBound));
  const auto notes = st_.commits().notes();
  if (!notes.empty() && Clock::now() - fromMicros(notes.front().us) > set_.behindBound) {
    return errorf("the copy fell {} behind", formatDuration(set_.behindBound));
  }
  return {};
}

void ContinuousCopy::endGeneration(const std::string& why, bool gap) {
  if (genPath_.empty()) return;
  if (!why.empty()) log_(fmt::format("continuous copy to {}: {}; a new generation begins", genFolder_, why));
  genPath_.clear();
  pending_.reset();
  fullFold_.reset();
  st_.commits().drop(0, true);
  std::lock_guard lk(mu_);
  status_.copying = false;
  if (gap) status_.gapAt = Clock::now();
}

std::int64_t ContinuousCopy::commitTime(std::uint32_t frame, const std::vector<commitNote>& notes,
                                        std::int64_t now) const {
  // A commit was made by the time any hook saw the log reach its frame: the earliest such note is
  // its time (an upper bound, so times never go back as frames go on).
  std::int64_t best = now;
  for (const auto& n : notes) {
    if (n.frames >= frame && n.us >= logSince_) best = std::min(best, n.us);
  }
  return best;
}

Error ContinuousCopy::copyNew(bool underLock) {
  const walPlace from = pos_;
  auto sc = scanLog(st_.path() + "-wal", from, fullFold_, set_.segmentBytes);
  if (!sc) return sc.error();
  if (sc->gap) {
    endGeneration("the log was folded before all of it was copied", true);
    return {};
  }
  if (sc->commits.empty()) return {};
  if (magic_ == 0 || sc->newLog) {
    magic_ = sc->header.magic;
    pageSize_ = sc->header.pageSize;
  }
  const auto notes = st_.commits().notes();
  const auto now = nowUs();
  std::vector<commitMark> marks;
  std::int64_t prev = 0;
  for (const auto f : sc->commits) {
    const std::int64_t us = std::max(prev, commitTime(f, notes, now));
    marks.push_back(commitMark{f, us});
    prev = us;
  }
  const bool newLog = sc->newLog;
  pending_ = std::make_shared<tail>(tail{std::move(sc).value(), std::move(marks)});
  pos_ = pending_->frames.end;
  if (underLock) return {};
  if (auto err = writePending()) return err;
  if (newLog) fullFold_.reset();
  st_.commits().drop(pos_.frame);
  return {};
}

Error ContinuousCopy::writePending() {
  if (!pending_ || genPath_.empty()) return {};
  auto& p = *pending_;
  // What is copied already doesn't count against the bound: the next fold takes it.
  const std::uint64_t copied = kWalHeaderBytes + std::uint64_t{p.frames.from.frame} * (kFrameHeaderBytes + pageSize_);
  Error err = inFolder(genFolder_, copied, [gen = genPath_, seq = seq_ + 1, magic = magic_, pageSize = pageSize_.load(),
                                    t = std::shared_ptr<const tail>(pending_), clinic = clinic_(),
                                    seam = seam_](folderJob&) -> Error {
    auto seg = writeSegment(gen, seq, t->frames.from, magic, pageSize, t->frames.bytes, t->commits, clinic, seam);
    return seg ? Error() : seg.error();
  });
  if (err) return err;
  ++seq_;
  lastSegment_ = Clock::now();
  const auto placed = toMicros(lastSegment_);
  {
    std::lock_guard lk(mu_);
    status_.copiedAt = lastSegment_;
    status_.lastDelay = static_cast<double>(placed - p.commits.back().us) / 1e6;
    for (const auto& m : p.commits) {
      if (delays_.size() < (1u << 20)) delays_.push_back(placed - m.us);
    }
  }
  if (p.frames.newLog && !(fullFold_ && samePlace(*fullFold_, p.frames.end))) fullFold_.reset();
  pending_.reset();
  return {};
}

void ContinuousCopy::fold() {
  if (!keeper_ || genPath_.empty()) return;
  // Folds what the log holds; once all of it up to what is copied is folded, the log may begin
  // anew, and `dropped` forgets the commits it noted.
  auto foldCopied = [&](const std::function<void()>& dropped) {
    // Taken before: a read that began when the log was folded whole doesn't keep the next
    // writer from beginning it anew, and its commits must not be taken for the last log's.
    const auto before = nowUs();
    auto c = ckpt_->Checkpoint();
    if (c && c->logFrames == c->folded && static_cast<std::uint32_t>(c->folded) == pos_.frame) {
      fullFold_ = pos_;
      logSince_ = before;
      dropped();
    }
  };
  // First what is copied, under a read that keeps the rest from being folded.
  if (!beginRead(*keeper_)) {
    Error err = copyNew(false);
    if (!err && !genPath_.empty()) foldCopied([&] { st_.commits().drop(pos_.frame); });
    (void)keeper_->Exec("COMMIT");
    if (err || genPath_.empty()) return;
  }
  if (fullFold_ && samePlace(*fullFold_, pos_)) return;
  // Then the few frames since, under the write lock for as long as reading them from the local
  // disk and folding them takes; they are copied from memory after it.
  if (keeper_->Exec("BEGIN IMMEDIATE")) return;  // a writer holds it: the next round tries again
  Error err = copyNew(true);
  if (!err && !genPath_.empty()) foldCopied([&] { st_.commits().drop(0, true); });
  (void)keeper_->Exec("ROLLBACK");
  if (auto werr = writePending()) setProblem(werr, genFolder_);
}

void ContinuousCopy::foldPlain() {
  st_.commits().drop(0, true);
  if (!ckpt_) return;
  if (st_.commits().latestFrames() < set_.checkpointFrames) return;
  auto c = ckpt_->Checkpoint();
  if (c && c->logFrames > static_cast<int>(4 * set_.checkpointFrames) && c->logFrames != c->folded &&
      keeper_ && !keeper_->Exec("BEGIN IMMEDIATE")) {
    (void)ckpt_->Checkpoint();
    (void)keeper_->Exec("ROLLBACK");
  }
  st_.commits().resetLatest();
}

void ContinuousCopy::forceFold(const std::string& why) {
  const std::string said = why + ": folded into the database before it was copied";
  if (!genPath_.empty()) {
    endGeneration(said, true);
  } else {  // a write given up ended the generation already
    log_(fmt::format("continuous copy to {}: {}; a new generation begins once it answers", folder_(), said));
    std::lock_guard lk(mu_);
    status_.gapAt = Clock::now();
  }
  if (ckpt_) (void)ckpt_->Checkpoint();
  st_.commits().resetLatest();
}

void ContinuousCopy::setProblem(const Error& err, const std::string& folder) {
  std::error_code ec;
  const auto now = Clock::now();
  std::string said;
  {
    std::lock_guard lk(mu_);
    if (!err) {
      if (!status_.problem.empty()) said = fmt::format("continuous copy to {} works again", folder);
      status_.problem.clear();
      status_.problemSince.reset();
      status_.unreachable = false;
    } else {
      // As the last write there found it: a look from this thread could hang with the share.
      const bool unreachable = !folder.empty() && !reachable_->load();
      if (status_.problem != err.text()) {
        said = fmt::format("continuous copy to {} failed: {}", folder, err.text());
        if (status_.problem.empty()) status_.problemSince = now;
      }
      status_.problem = err.text();
      status_.unreachable = unreachable;
    }
  }
  if (!said.empty()) log_(said);
}

std::uint64_t ContinuousCopy::logBytes() const {
  // The frames in use, not the file: the engine begins a log anew over the old one without
  // making the file shorter.
  const std::uint64_t frames = st_.commits().latestFrames();
  const std::uint32_t pageSize = pageSize_;
  return frames == 0 ? 0 : kWalHeaderBytes + frames * (kFrameHeaderBytes + (pageSize ? pageSize : 4096));
}


void ContinuousCopy::nightlyCheck() {
  {
    std::lock_guard lk(mu_);
    checkNow_ = false;
  }
  // The state to compare: the log folded whole under the write lock and copied, a read of it
  // begun before the lock is let go.
  auto reader = st_.open();
  if (!reader) return;
  std::unique_ptr<sqlite::Conn> r = std::move(reader).value();
  walPlace at;
  {
    fold();
    if (genPath_.empty() || !(fullFold_ && samePlace(*fullFold_, pos_))) {
      // Not folded whole this time (a writer held the lock): tried again at the next round.
      std::lock_guard lk(mu_);
      checkNow_ = true;
      lastDay_.clear();
      return;
    }
    if (keeper_->Exec("BEGIN IMMEDIATE")) {
      std::lock_guard lk(mu_);
      checkNow_ = true;
      lastDay_.clear();
      return;
    }
    Error err = copyNew(true);
    if (!err) err = beginRead(*r);
    at = pos_;
    (void)keeper_->Exec("ROLLBACK");
    if (auto werr = writePending(); werr || err) {
      setProblem(werr ? werr : err, genFolder_);
      return;
    }
  }
  const std::string folder = genFolder_;
  const std::string gen = genPath_;
  const std::string temp = st_.path() + ".copycheck";
  // The read held from here keeps the log past `at` from being folded: the check holds no more
  // than the bound of it back.
  const std::uint64_t held = logBytes();
  if (checker_.joinable()) checker_.join();
  checking_ = true;
  try {
    checker_ = std::thread([this, r = std::move(r), at, folder, gen, temp, held]() mutable {
      // The rebuild reads the folder, so it runs as a job there; the records' read held meanwhile
      // ends with the wait for it.
      auto us = std::make_shared<std::int64_t>(0);
      auto job = startFolderJob([folder, gen, at, temp, us](folderJob& j) -> Error {
        const auto gens = listGenerations(folder);
        const auto g = std::find_if(gens.begin(), gens.end(), [&](const generationInfo& x) { return x.path == gen; });
        if (g == gens.end()) return Error("its generation isn't in the folder");
        auto made = rebuild(*g, rebuildTarget{std::nullopt, at}, temp, [&j] { j.progressed(); });
        if (!made) return made.error();
        *us = made->us;
        if (j.givenUp()) {
          std::error_code gone;
          fs::remove(platform::u8Path(temp), gone);  // nobody compares it now
        }
        return {};
      });
      {
        std::lock_guard lk(mu_);
        checkJob_ = job;
      }
      Error cut;  // what gave the check up
      auto cutNow = [this, held, &cut]() -> Error {
        cut = cutShort(held, true);
        return cut;
      };
      Error err = awaitFolderJob(*job, set_.writes, cutNow, set_.tick);
      const bool givenUp = err && job->givenUp();
      if (!givenUp) cut = {};  // asked meanwhile, while the job was done
      if (!err) {
        auto c = sqlite::Conn::OpenReadOnly(temp);
        if (!c) err = c.error();
        else {
          err = sameContent(*r, *c.value(), cutNow);
          (void)c.value()->Close();
        }
      }
      (void)r->Exec("COMMIT");
      (void)r->Close();
      std::error_code gone;
      if (!givenUp) fs::remove(platform::u8Path(temp), gone);
      if (givenUp || cut) {
        log_(fmt::format("continuous copy to {}: the nightly check was given up ({}); the next night's tries again",
                         folder, err.text()));
      } else {
        const auto now = Clock::now();
        // Logged before the status shows it, so that whoever sees the outcome finds its line.
        if (err) {
          log_(fmt::format("continuous copy to {}: the nightly check failed: {}", folder, err.text()));
        } else {
          log_(fmt::format("continuous copy to {} checked: it matches records.db as of {}", folder,
                           rfc3339UTC(fromMicros(*us))));
        }
        std::lock_guard lk(mu_);
        status_.checkedAt = now;
        status_.checkError = err ? err.text() : std::string();
      }
      checking_ = false;
    });
  } catch (...) {
    // No thread to be had: said, and the read it was to hold is closed with it.
    checking_ = false;
    log_(fmt::format("continuous copy to {}: the nightly check couldn't start: {}", folder,
                     exceptionText(std::current_exception())));
  }
  // A new generation each day, so that a restore replays a day of segments at most.
  endGeneration("", false);
}

Error sameContent(sqlite::Conn& a, sqlite::Conn& b, const std::function<Error()>& cut) {
  auto rows = [](sqlite::Conn& c, const std::string& sql) -> Result<sqlite::Stmt> { return c.Prepare(sql); };
  auto compare = [&](const std::string& sql, const std::string& what) -> Error {
    auto sa = rows(a, sql);
    if (!sa) return wrap(sa.error(), "can't read {}", what);
    auto sb = rows(b, sql);
    if (!sb) return wrap(sb.error(), "can't read {} in the copy", what);
    for (std::int64_t n = 1;; ++n) {
      auto ra = sa->Step();
      auto rb = sb->Step();
      if (!ra) return ra.error();
      if (!rb) return rb.error();
      if (*ra != *rb) return errorf("{} has {} rows in the copy", what, *ra ? "fewer" : "more");
      if (!*ra) return {};
      if (cut && n % 4096 == 0) {
        if (auto err = cut()) return err;
      }
      const int cols = sa->ColumnCount();
      if (cols != sb->ColumnCount()) return errorf("{} has other columns in the copy", what);
      for (int i = 0; i < cols; ++i) {
        if (sa->Value(i) != sb->Value(i)) return errorf("row {} of {} differs in the copy", n, what);
      }
    }
  };
  if (auto err = compare("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name", "the schema")) {
    return err;
  }
  std::vector<std::string> tables;
  {
    auto st = a.Prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                        "ORDER BY name");
    if (!st) return st.error();
    for (;;) {
      auto r = st->Step();
      if (!r) return r.error();
      if (!*r) break;
      tables.push_back(st->Text(0));
    }
  }
  for (const auto& t : tables) {
    std::string quoted = "\"";
    for (char ch : t) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    if (auto err = compare("SELECT * FROM " + quoted, "the table " + t)) return err;
  }
  return {};
}

}  // namespace velnor::store
