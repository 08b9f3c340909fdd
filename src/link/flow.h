// The page's sign-in flow: a small state machine kept by the running server, and the four operations
// that the page's POST endpoints call (/api/login, /api/code, /api/replace, /api/cancel). Each
// operation answers with a flowAnswer that the page server writes as JSON. The step the flow waits
// for follows from its fields: a ticket means "code", a held sign-in token means "replace", neither
// means a new sign-in is needed. A waiting step is forgotten after the expiry (10 minutes), and a
// sign-in token that is no longer needed is always signed out: at once when the link was made or
// failed and when the server stops (close), in the background on cancel, on expiry and when a new
// sign-in abandons a waiting step.
//
// `mu` is held by every operation for its whole run, network requests and linkWith included, and by
// the expiry; it is the outermost lock of the program. Background sign-outs take no lock. cancel()
// first cuts the requests of the sign-in under way short (through `cutMu`, a leaf lock taken
// without `mu`), so a person who gives up waiting isn't held up by it, and nothing gets linked
// after the cancel.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/stop.h"
#include "link/apply.h"

namespace velnor::link {

class appClient;

// What a sign-in step answers. Empty members are left out of the JSON written for the page; an
// answer with nothing set (a cancel) is written as {}.
struct flowAnswer {
  std::string Step;      // "step": "code", "replace" or "done"
  std::string LinkedTo;  // "linked_to": with "replace", the computer that holds the link now
  std::string Clinic;    // "clinic": with "done", the clinic this computer is now linked to
  std::string Error;     // "error": a sentence for the person; the page stays on its step
};

class linkFlow {
 public:
  explicit linkFlow(linkEnv env);
  // Stops the expiry and waits for its task. Signs nothing out: close() first for that.
  ~linkFlow();
  linkFlow(const linkFlow&) = delete;
  linkFlow& operator=(const linkFlow&) = delete;

  // /api/login; with `relink` a linked computer is linked to the clinic signed in to in place of
  // its current one (applyLink moves the current clinic's records aside when it is another one).
  flowAnswer login(std::string_view email, std::string_view password, bool relink = false);
  flowAnswer code(std::string_view code);                                // /api/code
  flowAnswer replace();                                                  // /api/replace
  void cancel();                                                         // /api/cancel

  // For a stopping server: forgets the sign-in under way and signs a held token out at once,
  // waiting at most `limit` in all for a running operation and the sign-out. The server's stop
  // doesn't cut this sign-out short; an operation still running at the limit is left to the stop.
  void close(std::chrono::nanoseconds limit);

 private:
  flowAnswer createLocked(std::string signInToken, bool replace);
  // The answer to a step that a cancel cut short: signs out `signInToken` (if any) and forgets the sign-in.
  flowAnswer cancelled(const std::shared_ptr<appClient>& c, const std::string& signInToken);
  // The answer to a request of the sign-in that failed, logged with its cause (never what was typed).
  flowAnswer signInFailed(std::string_view stage, const Error& err);
  bool cutFired();
  void resetLocked();
  void armLocked();

  const linkEnv env_;
  std::timed_mutex mu;
  std::shared_ptr<appClient> client;  // set once the password was accepted
  std::mutex cutMu;
  std::shared_ptr<StopSignal> cut;    // the sign-in's requests stop when it fires; guarded by cutMu
  std::string ticket;                 // waiting for the code
  std::string token;                  // waiting for the decision to replace another computer
  bool relinking = false;             // the sign-in under way replaces this computer's own link
  std::shared_ptr<StopSignal> timer;  // the waiting step's expiry; firing it stops it
  WaitGroup timers_;                  // expiry tasks still running
};

}  // namespace velnor::link
