/*
 * Builds the status record from a gathered snapshot, carries it to and from JSON, and words the
 * sentences that go with it. makeStatus turns a statusSource into a pageStatus using the time,
 * size and message helpers; encodeStatus and decodeStatus walk the same field list, so both sides
 * agree on the keys. Several sentence functions work from finished members, so a reader holding
 * only the decoded record can use them too. No state is kept between calls: the current moment
 * comes in as an argument, which lets all the times of one record be judged against the same
 * `now`.
 */
#include "page/status.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "net/cause.h"
#include "platform/clock.h"

namespace velnor::page {

// Reads the record all or nothing: a member of the wrong kind makes the whole result an error, and
// the partly filled `s` is dropped.
Result<pageStatus> decodeStatus(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the status is not a JSON object");
  const auto& o = parsed->get_object();
  pageStatus s;
  Error err;
  // A text, a flag, a number or the backups' list, by the member's type; missing or null leaves it.
  auto read = [&err](const boost::json::object& from, const char* key, auto& out) {
    // forEachStatusField can't be stopped midway, so after a failure the remaining members are
    // visited but skipped; otherwise a later success would overwrite `err` and hide it.
    if (err) return;
    using T = std::decay_t<decltype(out)>;
    if constexpr (std::is_same_v<T, std::string>) {
      err = json::readString(from, key, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      err = json::readBool(from, key, out);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      err = json::readInt(from, key, out);
    } else {
      // A member of a new type stops the build here until it gets a branch of its own, instead of
      // being taken for the backups' list.
      static_assert(std::is_same_v<T, std::vector<pageBackup>>);
      const auto* list = json::member(from, key);
      if (!list || list->is_null()) return;
      // The cast to void lets the lambda set the error and leave in one statement while still
      // returning nothing.
      if (!list->is_array()) return (void)(err = errorf("cannot read \"{}\" into a list", key));
      for (const auto& item : list->get_array()) {
        if (!item.is_object()) return (void)(err = errorf("cannot read a backup of \"{}\"", key));
        pageBackup b;
        // A failed field doesn't end the loop: the incomplete backup is still appended, which does
        // no harm because a set `err` discards the record at the end.
        forEachBackupField(b, [&](const char* k, std::string& v) {
          if (!err) err = json::readString(item.get_object(), k, v);
        });
        out.push_back(std::move(b));
      }
    }
  };
  forEachStatusField(s, [&](const char* key, auto& member) { read(o, key, member); });
  if (err) return err;
  return s;
}

}  // namespace velnor::page

namespace velnor::page {

namespace {

// Counted from 0, while LocalTime's month counts from 1; month() makes the shift.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The 12-hour clock has no hour 0: 0:05 gives "12:05 am", 12:05 gives "12:05 pm" and 14:07 gives
// "2:07 pm".
std::string clockTime(const platform::LocalTime& lt) {
  const int h12 = lt.hour % 12 == 0 ? 12 : lt.hour % 12;
  return fmt::format("{}:{:02d} {}", h12, lt.minute, lt.hour < 12 ? "am" : "pm");
}

// Adding 11 and wrapping is a subtraction of 1 that can't go below the table: January is (1 + 11)
// % 12 = 0, December (12 + 11) % 12 = 11.
std::string_view month(const platform::LocalTime& lt) { return kMonths[(lt.month + 11) % 12]; }

}  // namespace

// The unit is picked from the exact count, before rounding: 1,500 reads "2 KB", and 999,999 is
// still under the next limit and reads "1000 KB". A negative count falls into the first case, as
// plain bytes.
std::string humanBytes(std::int64_t n) {
  if (n < 1000) return fmt::format("{} bytes", n);
  const double d = static_cast<double>(n);
  if (n < 1000000) return fmt::format("{:.0f} KB", d / 1000);
  if (n < 1000000000) return fmt::format("{:.1f} MB", d / 1000000);
  return fmt::format("{:.1f} GB", d / 1000000000);
}

std::string backupTime(std::chrono::system_clock::time_point t) {
  const auto lt = platform::toLocal(t);
  return fmt::format("{} {} {}, {}", kDays[lt.weekday % 7], lt.day, month(lt), clockTime(lt));
}

// Today means the same calendar day, not the last 24 hours: 11:50 pm seen twenty minutes later
// already carries its date. The year is compared along with the day of the year, which alone would
// also match the same day of another year. The comma in both dated forms must stay, as atTime
// tells them from a bare clock by it.
std::string humanTime(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now) {
  const auto lt = platform::toLocal(t);
  const auto ln = platform::toLocal(now);
  if (lt.year == ln.year && lt.yearDay == ln.yearDay) return clockTime(lt);
  if (lt.year == ln.year) return fmt::format("{} {}, {}", lt.day, month(lt), clockTime(lt));
  return fmt::format("{} {} {}, {}", lt.day, month(lt), lt.year, clockTime(lt));
}

pageStatus makeStatus(const statusSource& src) {
  pageStatus s;
  s.Version = std::string(kVersion);
  s.Computer = src.computer;
  s.Linked = src.linked;
  // The clinic's name and the problem come from the web application: shown with their control
  // characters escaped, as in the log.
  s.Clinic = src.clinicName.empty() ? "your clinic" : escapeControls(src.clinicName);
  const std::string since = humanTime(src.stateAt, src.now);
  // The first match decides. Being unlinked outranks whatever `state` says, and the last branch
  // takes everything else: "offline", an unknown state, and a "connecting" that has lasted 10
  // seconds or more. An attempt begun 12 seconds ago is thus shown as "Not connected since" its
  // start.
  if (!src.linked) {
    s.State = "not_linked";
    s.StateText = "Not linked";
  } else if (src.state == "connected") {
    s.State = "connected";
    s.StateText = "Connected since " + since;
  } else if (src.state == "connecting" && src.now - src.stateAt < std::chrono::seconds(10)) {
    s.State = "connecting";
    s.StateText = "Connecting\u2026";
  } else {
    s.State = "offline";
    s.StateText = "Not connected since " + since;
    s.Problem = escapeControls(src.lastError);
    // With no cause recorded the code is the waiting one, so problemShown and relinkAgain have a
    // cause to go by.
    s.ProblemCode = src.lastCause.empty() ? net::cause::waiting : src.lastCause;
    if (src.attemptEnded) s.LastErrorAt = humanTime(*src.attemptEnded, src.now);
  }
  s.Since = since;
  s.DBBytes = src.dbBytes;
  s.DBSize = src.dbExists ? humanBytes(src.dbBytes) : "None";
  s.DBPath = src.dbPath;
  s.DataDir = src.dataDir;
  s.BackupsDir = src.backupsDir;
  // Only the list is cut: with seven backups three are shown, while BackupCount below still says
  // 7.
  for (std::size_t i = 0; i < src.backups.size() && i < 3; ++i) {
    const auto& b = src.backups[i];
    s.Backups.push_back(pageBackup{b.Name, backupTime(b.at), humanBytes(b.Bytes)});
  }
  s.BackupCount = static_cast<std::int64_t>(src.backups.size());
  s.BackupError = src.backupError.value_or("");
  if (src.backupError && src.backupErrorAt) s.BackupErrorAt = humanTime(*src.backupErrorAt, src.now);
  s.LogPath = src.logPath;
  s.Server = src.server;
  s.LinkedAt = src.linkedAt;
  // LinkedAt is passed on as stored even when it doesn't parse; just the readable form stays empty
  // then. Testing `linked` here and its opposite below means a record never carries both a
  // LinkedWhen and an UnlinkedWhen.
  if (const auto at = parseRFC3339UTC(src.linkedAt); at && src.linked) s.LinkedWhen = humanTime(*at, src.now);
  // Who unlinked and what became of the records are filled in only along with a readable time,
  // since unlinkedText says nothing without one.
  if (const auto at = parseRFC3339UTC(src.unlinkedAt); at && !src.linked) {
    s.UnlinkedWhen = humanTime(*at, src.now);
    s.UnlinkedBy = src.unlinkedBy;
    s.UnlinkedRecords = src.unlinkedRecords;
  }
  if (!src.configError.empty()) s.ConfigError = configErrorText(src.configError, src.configPath);
  s.CopyFolder = src.copyFolder;
  if (!src.copyFolder.empty()) {
    // Only an outcome of the folder set now tells about it; one of another folder is stale.
    const bool here = src.lastCopy && src.lastCopy->folder == src.copyFolder;
    s.CopyState = !here ? "none_yet" : src.lastCopy->error ? "failed" : "copied";
    if (here && src.lastCopy->error) {
      s.CopyError = *src.lastCopy->error;
      s.CopyErrorAt = humanTime(src.lastCopy->at, src.now);
    }
  }
  if (src.continuous) {
    // The pair holds the state first and the line second; both are strings, so swapping them would
    // still compile.
    std::tie(s.ContinuousState, s.Continuous) = continuousLine(*src.continuous, src.now);
  }
  if (src.linked) s.PreviousRecords = src.previousRecords;
  if (src.recordsFaultCode != 0) s.RecordsError = recordsErrorText(src.recordsFaultCode, src.recordsFault, src.dbPath);
  // The whole list goes in, not the three shown, and its first entry is the one the text names.
  if (src.damage) s.RecordsDamage = recordsDamageText(src.damage->findings, src.backups);
  return s;
}

namespace {

// "02:11" today, "5 Jan 02:11" another day.
std::string copyClock(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now) {
  const auto lt = platform::toLocal(t);
  const auto ln = platform::toLocal(now);
  const std::string hm = fmt::format("{:02}:{:02}", lt.hour, lt.minute);
  if (lt.year == ln.year && lt.yearDay == ln.yearDay) return hm;
  return fmt::format("{} {} {}", lt.day, month(lt), hm);
}

// "0.4 s", "12 s", "3 min", "2 h 5 min".
std::string behindText(double seconds) {
  // A clock set back can put the start of the delay in the future; that counts as no delay.
  if (seconds < 0) seconds = 0;
  if (seconds < 10) return fmt::format("{:.1f} s", seconds);
  if (seconds < 60) return fmt::format("{:.0f} s", seconds);
  // Whole minutes, rounded down: 90 s gives "1 min", and 7,500 s is 125 minutes, so "2 h 5 min".
  const auto minutes = static_cast<long long>(seconds / 60);
  if (minutes < 60) return fmt::format("{} min", minutes);
  return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

}  // namespace

// The tests run from the gravest to the mildest and the first that holds gives the line: no
// folder, a copying problem, a failed check, the first snapshot, a delay, and then "ok". A problem
// is therefore reported even when the last check also failed.
std::pair<std::string, std::string> continuousLine(const store::copyStatus& c,
                                                   std::chrono::system_clock::time_point now) {
  if (c.folder.empty()) {
    return {"off",
            "The records and their backups are only on this computer's disk. To keep a copy of every change on "
            "another drive or a share as well, run velnor-server backup-copy FOLDER as an administrator."};
  }
  const std::string head = "Continuous copy to " + c.folder + ": ";
  const double behind = c.behindSince ? std::chrono::duration<double>(now - *c.behindSince).count() : 0.0;
  if (!c.problem.empty()) {
    const auto since = c.problemSince.value_or(now);
    // The longer of the two spans is told. With no behindSince, `behind` is 0, yet a folder that
    // has failed for three minutes still reads "3 min behind".
    const double gone = std::max(behind, std::chrono::duration<double>(now - since).count());
    std::string why = c.unreachable ? fmt::format("{} isn't reachable since {}: is its drive or share connected?",
                                                  c.folder, copyClock(since, now))
                                    : fmt::format("Copying there has failed since {}: {}.", copyClock(since, now), c.problem);
    return {"failing", head + behindText(gone) + " behind. " + why};
  }
  // The sentence needs the check's time, so an error without one is passed over and the later
  // tests decide.
  if (!c.checkError.empty() && c.checkedAt) {
    return {"failing", head + "the check at " + copyClock(*c.checkedAt, now) +
                           " found it doesn't match the records: " + c.checkError + "."};
  }
  if (!c.copying) return {"behind", head + "starting: a snapshot of the records is being copied there."};
  // Delays under 5 seconds count as up to date, which keeps the line from flickering with ordinary
  // writes; the "ok" line then shows lastDelay, not the current `behind`.
  if (behind >= 5) return {"behind", head + behindText(behind) + " behind, catching up."};
  std::string out = head + "up to date (" + behindText(c.lastDelay) + " behind)";
  if (c.checkedAt) out += ", checked at " + copyClock(*c.checkedAt, now);
  return {"ok", out};
}

std::string configErrorText(std::string_view why, std::string_view path) {
  const std::string_view editor = kPlatform == "windows/amd64" ? "Notepad" : "a text editor";
  // The reader says where it stopped as "line L, column C".
  std::string fix = "correct it";
  if (const auto at = why.find("line "); at != std::string_view::npos) {
    const std::string_view rest = why.substr(at + 5);
    const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
    if (!digits.empty()) fix = fmt::format("correct line {}", digits);
  }
  return fmt::format("The settings file can't be read: {} ({}). Open {} in {} and {}, or run velnor-server unlink and "
                     "link again.",
                     why, path, path, editor, fix);
}

// Empty texts, false flags and empty lists are written as well, so a reader finds every key. The
// object keeps its insertion order, which makes the field list's order the document's.
std::string encodeStatus(const pageStatus& s) {
  boost::json::object o;
  forEachStatusField(s, [&o](const char* key, const auto& member) {
    using T = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<T, std::vector<pageBackup>>) {
      boost::json::array backups;
      for (const auto& b : member) {
        boost::json::object item;
        forEachBackupField(b, [&item](const char* k, const std::string& v) { item[k] = v; });
        backups.push_back(std::move(item));
      }
      o[key] = std::move(backups);
    } else {
      o[key] = member;
    }
  });
  return json::write(o);
}

std::string_view problemSentence(std::string_view cause) { return net::causeSentence(cause); }

// An empty `when` would leave a bare "at ", so callers test for it first.
std::string atTime(const std::string& when) {
  // humanTime gives the clock alone for today and a date with a comma before it otherwise.
  return (when.find(',') == std::string::npos ? "at " : "on ") + when;
}

std::string copyErrorText(const std::string& folder, const std::string& error, const std::string& when) {
  if (error.empty()) return "";
  return fmt::format("Last copy to {} failed: {}{}.", folder, error, when.empty() ? "" : ", " + atTime(when));
}

std::string recordsErrorText(int code, std::string_view fault, std::string_view file) {
  constexpr bool windows = kPlatform == "windows/amd64";
  std::string_view what = "The clinic's records can't be used";
  std::string_view todo;
  // `code` is SQLite's primary result code. Only 8 and 13 change the opening to "can't be saved",
  // as there it is writing that fails; other codes keep "can't be used", and those without a case
  // get the disk advice.
  switch (code) {
    case 8:  // read-only
      what = "The clinic's records can't be saved";
      todo = windows ? "Clear \"Read-only\" in the file's Properties." : "Make the file writable for the user this server runs as.";
      break;
    case 13:  // full
      what = "The clinic's records can't be saved";
      todo = "Free some space on that disk.";
      break;
    case 14:  // can't open
      todo = "Check that the file and its folder are there and that this server may open them.";
      break;
    default:  // an I/O error
      todo = "Check the disk it is on; if it keeps failing, restore the newest backup onto a sound disk.";
      break;
  }
  return fmt::format("{}: {} ({}). {} This server tries again by itself.", what, fault, file, todo);
}

std::string serverStoppedText(std::string_view dataDir) {
  if (kPlatform == "windows/amd64") return "Start Velnor Server in Services, or restart this computer.";
  return fmt::format("To start it again, run velnor-server run --data \"{}\" on this computer.", dataDir);
}

// makeStatus sets ProblemCode only when offline, but a decoded record may hold any mix of members,
// so all three conditions are tested.
bool relinkAgain(const pageStatus& s) {
  return s.Linked && s.State == "offline" &&
         (s.ProblemCode == net::cause::linkRefused || s.ProblemCode == net::cause::unsafeAddress);
}

std::string previousRecordsText(const std::string& path) {
  return path.empty() ? "" : "The records of the clinic this computer was linked to before were moved to " + path + ".";
}

std::string recordsDamageText(const std::string& findings, const std::vector<store::backupInfo>& backups) {
  std::string out = "The clinic's records on this computer are damaged: records.db failed its check (" + findings +
                    "). Stop using Velnor on this computer";
  // Must come before the use of front() below, which is undefined on an empty list. The order of
  // `backups`, newest first, is what makes front() the one to restore.
  if (backups.empty()) return out + ": there is no backup on it to bring back.";
  return out + fmt::format(", and bring back the newest good backup, of {}: stop the server, then run velnor-server "
                           "restore {}.",
                           backupTime(backups.front().at), backups.front().Name);
}

std::string copyFolderText(const std::string& folder, const std::string& state) {
  if (state == "copied") return "Copied to " + folder + " too";
  if (state == "none_yet") return "Each backup is copied to " + folder + " too; none has been yet.";
  // "failed" ends here too, as does an empty or unknown state.
  return "";
}

std::string backupAlertText(const std::string& error, const std::string& when) {
  if (error.empty()) return "";
  const std::string at = backupErrorAtText(when);
  // Avoids a doubled full stop: "disk full" becomes "disk full. It failed at 2:07 am.", while an
  // error already ending in a stop gets only the space. Without a time the error is left just as
  // it ends.
  const bool stop = error.ends_with('.');
  return "Last backup failed: " + error + (at.empty() ? "" : (stop ? " " : ". ") + at);
}

std::string lastErrorText(const std::string& when) {
  return when.empty() ? "" : "The last attempt failed " + atTime(when) + ".";
}

std::string backupErrorAtText(const std::string& when) {
  return when.empty() ? "" : "It failed " + atTime(when) + ".";
}

std::string unlinkedText(const std::string& when, const std::string& by, const std::string& records,
                         const std::string& dataDir, const std::string& backupsDir) {
  if (when.empty()) return "";
  const std::string at = atTime(when);
  std::string out;
  if (by == unlinkedBy::velnor) {
    out = "Velnor unlinked this computer " + at + ".";
  } else if (by == unlinkedBy::velnorForgot) {
    out = "Velnor no longer knew this computer's link, so it was unlinked " + at + ".";
  } else if (by == unlinkedBy::thisComputer) {
    out = "This computer was unlinked with velnor-server unlink " + at + ".";
  } else {
    // An unknown or empty `by` still gets a sentence, one that names nobody.
    out = "This computer was unlinked " + at + ".";
  }
  // Any other value adds nothing, so the text claims nothing about records whose fate isn't known.
  if (records == "kept") {
    out += " Its records were kept: they are in " + dataDir + ".";
  } else if (records == "wiped") {
    out += " Velnor had its records deleted; the backups are still in " + backupsDir + ".";
  }
  return out;
}

std::string problemShown(const pageStatus& s) {
  const std::string_view sentence = problemSentence(s.ProblemCode);
  return sentence.empty() ? s.Problem : std::string(sentence);
}

}  // namespace velnor::page
