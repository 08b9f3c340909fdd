/*
 * Turns a status record and a CSRF token into the page's HTML in two steps: the record becomes a
 * tree of strings, booleans and one list, then a Mustache template is rendered over that tree. The
 * parsed template is shared by the whole process behind one mutex, while each call builds its own
 * tree outside the lock. renderPage loads the template itself, so calling loadTemplate earlier
 * only brings a failure forward. Emptiness and other conditions are worked out here and handed to
 * the template as booleans.
 */
#include "page/template.h"

#include <kainjow/mustache.hpp>

#include <memory>
#include <mutex>

#include "page/embedded.h"

namespace velnor::page {

namespace mustache = kainjow::mustache;

namespace {

// Parsed once; rendering touches the engine's error text, so renders take turns.
std::mutex tmplMu;
// Null until a parse succeeds, then replaced but never emptied, so it can be dereferenced after a
// successful loadTemplate. Touched only under tmplMu.
std::unique_ptr<mustache::mustache> tmpl;

mustache::data templateData(const pageStatus& s, const std::string& csrf) {
  mustache::data backups = mustache::data::type::list;
  for (const auto& b : s.Backups) {
    mustache::data row;
    row.set("When", b.When);
    row.set("Size", b.Size);
    backups.push_back(row);
  }
  mustache::data st;
  st.set("Version", s.Version);
  st.set("Computer", s.Computer);
  st.set("Linked", mustache::data(s.Linked));
  // The boolean can switch a section on or off; the string gives the word to print.
  st.set("LinkedText", s.Linked ? "true" : "false");
  st.set("Clinic", s.Clinic);
  st.set("State", s.State);
  st.set("StateText", s.StateText);
  const std::string problem = problemShown(s);
  st.set("Problem", problem);
  st.set("HasProblem", mustache::data(!problem.empty()));
  st.set("LastError", lastErrorText(s.LastErrorAt));
  st.set("HasLastError", mustache::data(!s.LastErrorAt.empty()));
  st.set("LinkedWhen", s.LinkedWhen);
  st.set("HasLinkedWhen", mustache::data(!s.LinkedWhen.empty()));
  st.set("DBSize", s.DBSize);
  st.set("Backups", backups);
  st.set("BackupError", s.BackupError);
  st.set("HasBackupError", mustache::data(!s.BackupError.empty()));
  st.set("BackupErrorAt", backupErrorAtText(s.BackupErrorAt));
  st.set("HasBackupErrorAt", mustache::data(!s.BackupErrorAt.empty()));
  st.set("CopyFolder", s.CopyFolder);
  st.set("HasCopyFolder", mustache::data(!s.CopyFolder.empty()));
  // The flag below tests the raw error, so it stays false without one, whatever sentence
  // copyErrorText returns.
  st.set("CopyError", copyErrorText(s.CopyFolder, s.CopyError, s.CopyErrorAt));
  st.set("HasCopyError", mustache::data(!s.CopyError.empty()));
  st.set("Continuous", s.Continuous);
  st.set("HasContinuous", mustache::data(!s.Continuous.empty()));
  st.set("ContinuousFailing", mustache::data(s.ContinuousState == "failing"));
  // The copy folder's line names the folder as a path to select, in the sentence of its state.
  const std::string copyLine = copyFolderText("\x01", s.CopyState);
  // The marker stands in for the folder: "Copying to \x01 now" would give "Copying to " and "
  // now". The npos test must come first, since npos + 1 wraps to 0 and would yield the whole line.
  const auto cut = copyLine.find('\x01');
  st.set("CopyBefore", cut == std::string::npos ? "" : copyLine.substr(0, cut));
  st.set("CopyAfter", cut == std::string::npos ? "" : copyLine.substr(cut + 1));
  st.set("HasCopyLine", mustache::data(!copyLine.empty()));
  const std::string backupAlert = backupAlertText(s.BackupError, s.BackupErrorAt);
  st.set("BackupAlert", backupAlert);
  st.set("HasBackupAlert", mustache::data(!backupAlert.empty()));
  st.set("RecordsDamage", s.RecordsDamage);
  st.set("HasRecordsDamage", mustache::data(!s.RecordsDamage.empty()));
  // True when at least one of the four alerts is present; a new kind of alert has to be added here
  // too.
  st.set("HasAlerts", mustache::data(!s.RecordsError.empty() || !s.RecordsDamage.empty() || !backupAlert.empty() ||
                                     !s.CopyError.empty()));
  st.set("Server", s.Server);
  st.set("DataDir", s.DataDir);
  st.set("LogPath", s.LogPath);
  st.set("BackupsDir", s.BackupsDir);
  st.set("RecordsError", s.RecordsError);
  st.set("HasRecordsError", mustache::data(!s.RecordsError.empty()));
  st.set("PreviousRecordsText", previousRecordsText(s.PreviousRecords));
  st.set("HasPreviousRecords", mustache::data(!s.PreviousRecords.empty()));
  st.set("OfferRelinkAgain", mustache::data(relinkAgain(s)));
  st.set("StoppedNext", serverStoppedText(s.DataDir));
  st.set("ConfigError", s.ConfigError);
  st.set("HasConfigError", mustache::data(!s.ConfigError.empty()));
  // A link kept in memory while config.json can't be read isn't replaced from the page.
  st.set("NoSignIn", mustache::data(s.Linked && !s.ConfigError.empty()));
  const std::string unlinked = unlinkedText(s.UnlinkedWhen, s.UnlinkedBy, s.UnlinkedRecords, s.DataDir, s.BackupsDir);
  st.set("Unlinked", unlinked);
  st.set("HasUnlinked", mustache::data(!unlinked.empty()));
  mustache::data d;
  d.set("S", st);
  d.set("CSRF", csrf);
  return d;
}

}  // namespace

Error loadTemplate() {
  std::lock_guard lk(tmplMu);
  if (tmpl) return {};
  const auto text = embeddedFile("web/page.html");
  if (!text) return Error("the page template web/page.html is missing");
  auto t = std::make_unique<mustache::mustache>(std::string(*text));
  // A failed parse leaves tmpl null, so the next call tries again.
  if (!t->is_valid()) return errorf("the page template can't be parsed: {}", t->error_message());
  tmpl = std::move(t);
  return {};
}

Error renderPage(const pageStatus& s, const std::string& csrf, std::string& out) {
  // Must run before the lock below: loadTemplate takes the same mutex, which isn't recursive.
  if (auto err = loadTemplate()) return err;
  const mustache::data d = templateData(s, csrf);
  std::lock_guard lk(tmplMu);
  // Pieces are appended, so text already in `out` stays in front.
  tmpl->render(d, [&out](const std::string& piece) { out += piece; });
  if (!tmpl->error_message().empty()) {
    // Copied first, because replacing tmpl destroys the engine that holds the message.
    std::string why = tmpl->error_message();
    // A later render starts clean.
    tmpl = std::make_unique<mustache::mustache>(std::string(*embeddedFile("web/page.html")));
    return Error(why);
  }
  return {};
}

}  // namespace velnor::page
