#include "link/flow.h"

#include <fmt/format.h>

#include <thread>

#include "base/text.h"
#include "link/cloud.h"

namespace velnor::link {

namespace {

constexpr std::string_view kTooLong = "Sign in again: that took too long.";

flowAnswer failed(std::string text) {
  flowAnswer a;
  a.Error = std::move(text);
  return a;
}

flowAnswer step(std::string s) {
  flowAnswer a;
  a.Step = std::move(s);
  return a;
}

}  // namespace

linkFlow::linkFlow(linkEnv env) : env_(std::move(env)) {}

// No sign-out from here: the server that would run it is going away. Its shutdown closes the flow.
linkFlow::~linkFlow() {
  {
    std::lock_guard lk(mu);
    if (timer) timer->fire();
  }
  timers_.wait();
}

void linkFlow::resetLocked() {
  if (!token.empty() && client) {
    // Not through the sign-in's own client: a cancel has cut its requests short.
    auto out = std::make_shared<appClient>(client->server(), env_.io(), env_.requestLimit, env_.stop);
    env_.goBG([out, t = token] { out->logout(t); });
  }
  client.reset();
  relinking = false;
  {
    std::lock_guard lk(cutMu);
    cut.reset();
  }
  ticket.clear();
  token.clear();
  if (timer) {
    timer->fire();
    timer.reset();
  }
}

void linkFlow::armLocked() {
  if (timer) timer->fire();
  // Chained under the server's stop, so a stopping server doesn't wait out the expiry.
  auto t = env_.stop ? std::make_shared<StopSignal>(env_.stop) : std::make_shared<StopSignal>();
  timer = t;
  timers_.add();
  std::thread([this, t, d = env_.expiry] {
    if (!t->waitFor(d)) {
      std::lock_guard lk(mu);
      if (timer == t) resetLocked();  // still the step that was armed: forget it
    }
    timers_.done();
  }).detach();
}

flowAnswer linkFlow::login(std::string_view email, std::string_view password, bool relink) {
  std::lock_guard lk(mu);
  // A link in memory is kept while config.json can't be read (it may hold another one): say why
  // before anyone signs in. Not linked, the link is made and the file set aside.
  if (std::string problem = env_.configProblem(); !problem.empty() && (env_.config().linked() || relink)) {
    return failed(std::move(problem));
  }
  if (const Config c = env_.config(); c.linked() && !relink) {
    return failed("This computer is already linked to " +
                  (c.ClinicName.empty() ? "a clinic" : escapeControls(c.ClinicName)) + ".");
  }
  resetLocked();
  relinking = relink;

  const Config c = env_.config();
  std::string server = !env_.serverFlag.empty() ? env_.serverFlag : !c.Server.empty() ? c.Server : env_.defaultServer;
  if (auto err = checkServer(server)) return failed(err.text());
  while (!server.empty() && server.back() == '/') server.pop_back();
  auto signal = env_.stop ? std::make_shared<StopSignal>(env_.stop) : std::make_shared<StopSignal>();
  {
    std::lock_guard g(cutMu);
    cut = signal;
  }
  auto cl = std::make_shared<appClient>(server, env_.io(), env_.requestLimit, signal);

  auto signedIn = cl->login(trimSpace(email), password);
  if (signal->fired()) return cancelled(cl, signedIn ? signedIn->token : "");
  if (!signedIn) return signInFailed("password", signedIn.error());
  client = std::move(cl);
  if (!signedIn->ticket.empty()) {
    ticket = std::move(signedIn->ticket);
    armLocked();
    return step("code");
  }
  return createLocked(std::move(signedIn->token), false);
}

flowAnswer linkFlow::code(std::string_view code) {
  std::lock_guard lk(mu);
  if (ticket.empty() || !client) return failed(std::string(kTooLong));
  auto t = client->loginCode(ticket, code);
  if (cutFired()) return cancelled(client, t ? *t : "");
  if (!t) return signInFailed("code", t.error());  // the ticket and its expiry stay for another try
  ticket.clear();
  return createLocked(std::move(t).value(), false);
}

flowAnswer linkFlow::replace() {
  std::lock_guard lk(mu);
  if (token.empty() || !client) return failed(std::string(kTooLong));
  std::string t = std::move(token);
  token.clear();
  return createLocked(std::move(t), true);
}

void linkFlow::cancel() {
  std::shared_ptr<StopSignal> mine;
  {
    std::lock_guard g(cutMu);
    mine = cut;
    if (mine) mine->fire();
  }
  std::lock_guard lk(mu);
  {
    // A sign-in begun after this cancel was asked for is not this cancel's to end.
    std::lock_guard g(cutMu);
    if (cut != mine) return;
  }
  resetLocked();
}

flowAnswer linkFlow::cancelled(const std::shared_ptr<appClient>& c, const std::string& signInToken) {
  if (!signInToken.empty()) {
    appClient(c->server(), env_.io(), env_.requestLimit, env_.stop).logout(signInToken);
  }
  resetLocked();
  return failed("Cancelled.");
}

flowAnswer linkFlow::signInFailed(std::string_view stage, const Error& err) {
  env_.log(fmt::format("sign-in failed at the {} step: {}", stage, errLogText(err)));
  return failed(errAnswerText(err));
}

bool linkFlow::cutFired() {
  std::lock_guard lk(cutMu);
  return cut && cut->fired();
}

void linkFlow::close(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waited for by the system clock: with the steady one the library locks through a call that
  // ThreadSanitizer doesn't see, and every later unlock looks like a fault to it.
  std::unique_lock lk(mu, std::chrono::system_clock::now() + limit);
  if (!lk.owns_lock()) return;  // an operation still runs: the server's stop cuts it short
  const std::shared_ptr<appClient> c = client;
  const std::string held = std::move(token);
  token.clear();
  resetLocked();
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  if (c && !held.empty() && left.count() > 0) {
    // A client of its own, without the server's stop, which would end the request at once.
    appClient(c->server(), env_.io(), left).logout(held);
  }
}
flowAnswer linkFlow::createLocked(std::string signInToken, bool replace) {
  const std::shared_ptr<appClient> c = client;
  const bool replaceLink = relinking;  // resetLocked below forgets it
  if (env_.config().linked() && !replaceLink) {
    c->logout(signInToken);
    resetLocked();
    return failed("This computer is already linked.");
  }
  if (std::string problem = env_.configProblem(); !problem.empty() && (env_.config().linked() || replaceLink)) {
    c->logout(signInToken);  // it broke while the person signed in
    resetLocked();
    return failed(std::move(problem));
  }
  auto [res, err] = c->createLink(signInToken, env_.computer, replace);
  if (cutFired()) return cancelled(c, signInToken);
  if (auto holder = isConflict(err); holder && !replace) {
    token = std::move(signInToken);
    armLocked();
    flowAnswer a = step("replace");
    a.LinkedTo = escapeControls(*holder);
    return a;
  }
  c->logout(signInToken);
  resetLocked();
  if (err) return signInFailed("link", err);
  if (auto asideErr = env_.setAsideConfig()) return failed(asideErr.text());
  if (auto linkErr =
          linkWith(env_, c->server(), res.LinkToken, res.Connect, res.Clinic.ID, res.Clinic.Name, replaceLink)) {
    return failed(linkErr.text());
  }
  if (res.Clinic.NameCut) env_.log(fmt::format("the clinic's name was cut to {} characters", kClinicNameChars));
  flowAnswer a = step("done");
  a.Clinic = escapeControls(res.Clinic.Name);
  return a;
}

}  // namespace velnor::link
