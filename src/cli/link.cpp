#include "cli/link.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "base/crashpoint.h"
#include "base/text.h"
#include "base/version.h"
#include "link/apply.h"
#include "link/cloud.h"
#include "net/io.h"
#include "page/status.h"
#include "platform/console.h"
#include "platform/folderlock.h"
#include "platform/fs.h"
#include "platform/install.h"
#include "store/store.h"

namespace velnor::cli {

namespace {

constexpr std::string_view kNotLinked = "Not linked.";
constexpr std::string_view kStartAgain = "Not linked. To start again, run velnor-server link.";

void write(Writer& out, const std::string& s) { (void)out.Write(s); }

// Comparing with std::errc matches the portable condition, so each platform's own access-denied
// code is recognised.
bool permissionDenied(const Error& err) {
  const auto* ec = errorAs<std::error_code>(err);
  return ec && *ec == std::errc::permission_denied;
}

// Only administrators (and the service) may write into the data folder: the probe's error says
// why this console can't.
Error writeProbe(const std::string& dataDir) {
  const std::string probe = platform::pathText(platform::u8Path(dataDir) / ".link-check");
  // Closed at the end of the statement, before it goes, as Windows needs.
  if (auto made = platform::OwnFile::create(probe); !made) return made.error();
  std::error_code ignored;
  std::filesystem::remove(platform::u8Path(probe), ignored);
  return {};
}

// The account's rights are named only when they are what's missing.
Error refused(std::string what, bool elevated) {
  if (!elevated) {
    what += ' ';
    what += platform::elevationHint();
  }
  return Error(std::move(what));
}

// A refusal of a code after which another code can't help: the sign-in it belongs to is over.
bool signInExpired(const Error& err) {
  const auto* a = errorAs<link::apiError>(err);
  return a && (a->Status == 410 || lowerASCII(a->Detail).find("expired") != std::string::npos);
}

// Signs the held sign-in token out on every way out of the dialogue.
class heldToken {
 public:
  // Keeps a reference, so the client must outlive this object; linkInteractive declares the client
  // first for that reason.
  heldToken(const link::appClient& c, std::string token) : client_(c), token_(std::move(token)) {}
  ~heldToken() { signOut(); }
  // A copy would sign the token out while the other object still held it.
  heldToken(const heldToken&) = delete;
  heldToken& operator=(const heldToken&) = delete;
  const std::string& get() const { return token_; }
  void signOut() {
    client_.logout(token_);
    token_.clear();
  }

 private:
  const link::appClient& client_;
  std::string token_;
};

}  // namespace

Result<Config> configToChange(const std::string& dataDir, bool elevated) {
  std::error_code ec;
  if (!std::filesystem::exists(platform::u8Path(dataDir), ec) && !ec) {
    // Where nothing installs, the folder is made by the server's first run.
    if (!platform::canInstall()) {
      return errorf("Velnor Server has no data folder {} yet: run velnor-server run with the same --data once to "
                    "make it, or give --data the folder the server uses.", dataDir);
    }
    return errorf("Velnor Server isn't installed on this computer (there's no {}). Install it first.", dataDir);
  }
  auto cfg = loadConfig(dataDir);
  if (!cfg) {
    if (!permissionDenied(cfg.error())) return cfg.error();
    return refused(fmt::format("Can't read {} ({}).", configPath(dataDir), cfg.error().text()), elevated);
  }
  if (Error e = writeProbe(dataDir)) {
    return refused(fmt::format("Can't write into the data folder {} ({}).", dataDir, e.text()), elevated);
  }
  return cfg;
}

Error linkInteractive(const promptReader& readLine, Writer& out, const promptReader& readPassword,
                      const std::string& dataDir, int port, const std::string& serverOption,
                      std::chrono::nanoseconds pollEvery) {
  auto cfg = configToChange(dataDir);
  if (!cfg) return cfg.error();
  if (cfg->linked()) {
    // Both ways out: the page's sign-in replaces the link in one go; unlink first, then link here.
    return errorf("This computer is already linked to {}. To link it to another clinic, choose \"Link to another "
                  "clinic\" on http://127.0.0.1:{}, or run velnor-server unlink and then velnor-server link.",
                  cfg->ClinicName.empty() ? "a clinic" : escapeControls(cfg->ClinicName), port);
  }

  std::string server = !serverOption.empty() ? serverOption : !cfg->Server.empty() ? cfg->Server : std::string(kDefaultServer);
  if (auto err = link::checkServer(server)) return err;

  auto io = std::make_shared<net::IoRuntime>(1);
  if (auto running = page::fetchStatus(*io, port);
      serverOption.empty() && running && platform::samePath(running->DataDir, dataDir) && !running->Server.empty() &&
      running->Server != server) {
    return errorf("The Velnor Server here uses {}, not {}: give --server to link it.", quote(running->Server), server);
  }

  while (!server.empty() && server.back() == '/') server.pop_back();
  const link::appClient client(server, io, link::kRequestLimit);

  write(out, fmt::format("Link this computer to your clinic in Velnor ({}).\nSign in with your clinic admin account.\n\n",
                         server));
  auto email = readLine("Email: ");
  if (!email || email->empty()) return Error("No email given.");
  auto password = readPassword("Password: ");
  if (!password) return password.error();

  // Three tries of the password, as of the code: each refusal on a line of its own.
  auto signedIn = client.login(trimSpace(*email), *password);
  for (int attempt = 1; !signedIn; ++attempt) {
    const std::string why = link::errAnswerText(signedIn.error());
    const auto* refusal = errorAs<link::apiError>(signedIn.error());
    if (!refusal || refusal->Status != 401) return Error(why);
    write(out, why + "\n");
    if (attempt == 3) return Error(std::string(kNotLinked));
    password = readPassword("Password: ");
    if (!password) return Error(why);
    signedIn = client.login(trimSpace(*email), *password);
  }
  std::string token = std::move(signedIn->token);
  if (!signedIn->ticket.empty()) {
    for (int attempt = 1;; ++attempt) {
      auto code = readLine("Code from your authenticator app: ");
      if (!code) return Error("No code given.");
      auto t = client.loginCode(signedIn->ticket, *code);
      if (t) {
        token = std::move(t).value();
        break;
      }
      write(out, link::errAnswerText(t.error()) + "\n");
      if (signInExpired(t.error())) return Error(std::string(kStartAgain));
      const auto* refusal = errorAs<link::apiError>(t.error());
      if (attempt == 3 || !refusal || refusal->Status != 401) return Error(std::string(kNotLinked));
    }
  }

  heldToken held(client, std::move(token));
  auto [res, err] = client.createLink(held.get(), platform::hostName(), false);
  if (auto holder = link::isConflict(err)) {
    // This computer's own name: a link made before, from another data folder or one since lost.
    const std::string here = platform::hostName();
    const bool itsThisOne = !here.empty() && lowerASCII(*holder) == lowerASCII(here);
    write(out, itsThisOne ? fmt::format("\nYour clinic is already linked to this computer ({}), by a link this data "
                                        "folder doesn't hold.\n", escapeControls(*holder))
                          : fmt::format("\nYour clinic is already linked to {}.\n", escapeControls(*holder)));
    auto answer = readLine(itsThisOne ? "Replace that link with this one? [y/N]: "
                                      : "Make this computer the clinic's server instead? [y/N]: ");
    if (!answer || !lowerASCII(*answer).starts_with("y")) return Error(std::string(kNotLinked));
    std::tie(res, err) = client.createLink(held.get(), platform::hostName(), true);
  }
  held.signOut();
  if (err) return Error(link::errAnswerText(err));

  auto again = loadConfig(dataDir);
  if (!again) return again.error();
  store::Store st(dataDir, 20000, [] { return std::chrono::system_clock::now(); });
  const Config before = *again;
  auto moved = link::applyLink(st, *again, server, res.LinkToken, res.Connect, res.Clinic.ID, res.Clinic.Name);
  if (!moved) return moved.error();
  const Error saveErr = saveConfig(dataDir, *again);
  crashPoint("link-saved");
  // Saved or not, config.json now says whether the records moved aside stay there; a move that
  // can't be settled now is settled when the server next starts.
  const bool settled = link::settleMove(st, saveErr ? before : *again).ok();
  crashPoint("records-settled");
  if (saveErr) return wrap(saveErr, "The link couldn't be saved");

  write(out, fmt::format("\nLinked to {}.\n", res.Clinic.Name.empty() ? "your clinic" : escapeControls(res.Clinic.Name)));
  if (!moved->empty() && settled) {
    write(out, fmt::format("The records of the clinic this computer was linked to before were moved to {}.\n", *moved));
  }

  // Only this folder's server counts: another one's page may answer on the port. One that holds
  // the folder's lock runs even while its page can't answer.
  for (int poll = 1;; ++poll) {
    std::this_thread::sleep_for(pollEvery);
    auto status = page::fetchStatus(*io, port);
    const bool ours = status && platform::samePath(status->DataDir, dataDir);
    if (!ours && poll >= 4 && !platform::isFolderLocked(dataDir)) {
      write(out, "The Velnor Server service isn't running: it will connect when it starts.\n");
      break;
    }
    if (ours && status->State == "connected") {
      write(out, "Connected.\n");
      break;
    }
    if (poll == 20) {
      write(out, fmt::format("Not connected yet: see http://127.0.0.1:{} on this computer.\n", port));
      break;
    }
  }
  return {};
}

Result<std::string> readAnswer(Writer& out, const std::string& prompt) {
  write(out, prompt);
  auto line = platform::readStdinLine();
  // Text that came with an error still counts, such as a last line without a line end.
  if (line.err && line.text.empty()) return line.err;
  return trimSpace(line.text);
}

Result<std::string> readPassword(Writer& out, const std::string& prompt) {
  if (platform::stdinIsConsole()) {
    // Echo goes off before the prompt shows, so nothing typed after it is ever seen.
    platform::HiddenInput hidden;
    write(out, prompt);
    auto line = platform::readStdinLine();
    // With the echo off, the user's Enter doesn't show, so the line is ended here.
    write(out, "\n");
    if (line.err && line.text.empty()) return line.err;
    while (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    return line.text;
  }
  write(out, prompt);
  auto line = platform::readStdinLine();
  // Stricter than on a console: piped text that came with an error is refused, as it may be only
  // part of the password.
  if (line.err) return line.err;
  while (!line.text.empty() && (line.text.back() == '\r' || line.text.back() == '\n')) line.text.pop_back();
  return line.text;
}

void pauseForEnter() {
  // The line's content and any read error are ignored, so end of input closes the window as Enter
  // does.
  write(platform::stdoutWriter(), "\nPress Enter to close.");
  (void)platform::readStdinLine();
}

}  // namespace velnor::cli
