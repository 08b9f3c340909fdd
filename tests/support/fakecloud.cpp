/*
 * Answers the sign-in and linking requests that a FakeApp hands over, out of accounts, tickets and
 * tokens held in memory under one mutex. A login yields a token at once, or a ticket that the code
 * step trades for a token; creating a link needs such a token as bearer, and signing out removes
 * it. A new link token goes back to the FakeApp before the client gets its reply. Replies queued
 * by force() are served ahead of this logic and leave the accounts and tokens untouched.
 */
#include "support/fakecloud.h"

#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace velnor::test {

namespace json = boost::json;

// The digits pass through unquoted, so 42 gives the number 42, while c-1 gives "c-1" in quotes
// with any escapes it needs. An empty id becomes an empty JSON string.
std::string jsonText(std::string_view id) {
  const bool digits = !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
  return digits ? std::string(id) : json::serialize(json::string(id));
}

HttpReply jsonReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpReply redirectReply(std::string location) {
  HttpReply r = textReply(302, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

HttpReply oversizeReply(std::size_t bytes) {
  // A whole, valid answer padded with spaces, so only the size can make it unusable.
  std::string body = R"({"needs_code":false,"token":"st-oversize","link_token":"lt-oversize"})";
  // A size below the JSON's own length leaves the body whole rather than cutting it.
  if (body.size() < bytes) body.append(bytes - body.size(), ' ');
  return jsonReply(200, std::move(body));
}

HttpReply slowReply() {
  HttpReply r;
  r.stall = HttpReply::Stall::beforeAnswer;
  return r;
}

HttpReply textReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html");
  r.body = std::move(body);
  return r;
}

struct FakeCloud::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, FakeAccount> accounts;  // by e-mail
  std::map<std::string, std::string> tickets;   // ticket -> e-mail
  std::map<std::string, std::string> tokens;    // live sign-in token -> e-mail
  std::vector<std::string> issued;
  std::map<std::string, std::deque<HttpReply>> forced;  // by path
  std::mt19937_64 rng{std::random_device{}()};
  std::function<void(std::string)> setLinkToken;
  std::function<std::string(std::string_view)> wsFor;

  // The caller must hold mu, since this changes rng and issued. Values stay in issued after a
  // ticket is used or a token is signed out.
  std::string fresh(const char* prefix) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s = prefix;
    for (int i = 0; i < 24; ++i) s.push_back(hex[rng() % 16]);
    issued.push_back(s);
    return s;
  }

  static HttpReply detail(int status, std::string_view text) {
    return jsonReply(status, json::serialize(json::object{{"detail", text}}));
  }

  // A missing key and a value that isn't a string both give an empty text, so callers need only
  // one check.
  static std::string text(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
  }

  HttpReply answer(const Asked& a) {
    std::unique_lock lk(mu);
    // Looked up before the method and body checks, so a forced reply also meets a GET or a
    // malformed body. With two queued, the third request gets the real answer. The path must equal
    // the whole request target.
    if (auto f = forced.find(a.target); f != forced.end() && !f->second.empty()) {
      HttpReply r = std::move(f->second.front());
      f->second.pop_front();
      return r;
    }
    if (a.method != "POST") return detail(405, "Only POST is served here.");
    boost::system::error_code ec;
    json::value v = json::parse(a.body, ec);
    if (ec || !v.is_object()) return detail(400, "The request wasn't JSON.");
    const json::object& body = v.get_object();
    std::string bearer;
    if (auto h = a.header("Authorization"); h && h->starts_with("Bearer ")) bearer = h->substr(7);

    if (a.target == "/api/auth/login") {
      auto acc = accounts.find(text(body, "email"));
      if (acc == accounts.end() || acc->second.password != text(body, "password")) {
        return detail(401, "Wrong email or password.");
      }
      // The password alone isn't enough here: the client gets a ticket and no entry is made in
      // tokens yet.
      if (!acc->second.code.empty()) {
        const std::string ticket = fresh("tk-");
        tickets[ticket] = acc->first;
        return jsonReply(200, json::serialize(json::object{{"needs_code", true}, {"ticket", ticket}}));
      }
      const std::string token = fresh("st-");
      tokens[token] = acc->first;
      return jsonReply(200, json::serialize(json::object{{"needs_code", false}, {"token", token}}));
    }
    if (a.target == "/api/auth/login/code") {
      auto t = tickets.find(text(body, "ticket"));
      if (t == tickets.end()) return detail(401, "Sign in again.");
      // A wrong code returns before the erase below, so the same ticket can be tried again; the
      // right code uses it up.
      if (accounts[t->second].code != text(body, "code")) return detail(401, "That code isn't right.");
      const std::string token = fresh("st-");
      tokens[token] = t->second;
      tickets.erase(t);
      return jsonReply(200, json::serialize(json::object{{"token", token}}));
    }
    // An unknown or absent bearer erases nothing and still gets 200. The notify wakes
    // waitAllSignedOut, which checks again whether tokens is empty.
    if (a.target == "/api/auth/logout") {
      tokens.erase(bearer);
      cv.notify_all();
      return jsonReply(200, "{}");
    }
    if (a.target == "/api/link/create") {
      auto t = tokens.find(bearer);
      if (t == tokens.end()) return detail(401, "Sign in first.");
      const auto replace = body.find("replace");
      const std::string name = text(body, "name");
      if (name.empty() || text(body, "platform").empty() || text(body, "version").empty() ||
          replace == body.end() || !replace->value().is_bool()) {
        return detail(422, "The link request is incomplete.");
      }
      FakeAccount& acc = accounts[t->second];
      // The check doesn't compare names, so linking the same computer again also needs replace to
      // be true.
      if (!acc.linkedTo.empty() && !replace->value().get_bool()) {
        return jsonReply(409, json::serialize(json::object{{"detail", "Your clinic is linked to another computer."},
                                                           {"linked_to", acc.linkedTo}}));
      }
      acc.linkedTo = name;
      const std::string linkToken = fresh("lt-");
      std::string host = a.header("Host").value_or("127.0.0.1");
      if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        host.resize(colon);
      }
      json::object res{{"link_token", linkToken}, {"connect", wsFor(host)},
                       {"clinic", json::object{{"id", json::parse(acc.clinicID)}, {"name", acc.clinicName}}}};
      // The reply is already built, so acc is no longer needed and the FakeApp is called without
      // mu held. The token is set before returning, so it is in force when the client learns it.
      lk.unlock();
      setLinkToken(linkToken);
      return jsonReply(200, json::serialize(res));
    }
    return detail(404, "Not found.");
  }
};

// The HTTP handler shares ownership of the state, so a copy of it still running after the
// destructor keeps the state alive. The FakeApp is held by reference only.
FakeCloud::FakeCloud(FakeApp& app) : st_(std::make_shared<State>()), app_(app) {
  st_->setLinkToken = [&app](std::string token) { app.setToken(std::move(token)); };
  st_->wsFor = [&app](std::string_view host) { return app.wsUrl(host); };
  app.onHttp([st = st_](const Asked& a) { return st->answer(a); });
}

FakeCloud::~FakeCloud() { app_.onHttp(nullptr); }

void FakeCloud::addAccount(FakeAccount account) {
  std::lock_guard lk(st_->mu);
  const std::string email = account.email;
  st_->accounts[email] = std::move(account);
}

// Replies are added behind those already queued for the path; a count of zero or less adds none.
void FakeCloud::force(const std::string& path, HttpReply reply, int times) {
  std::lock_guard lk(st_->mu);
  for (int i = 0; i < times; ++i) st_->forced[path].push_back(reply);
}

std::vector<std::string> FakeCloud::liveTokens() const {
  std::lock_guard lk(st_->mu);
  std::vector<std::string> out;
  for (const auto& [t, e] : st_->tokens) out.push_back(t);
  return out;
}

std::vector<std::string> FakeCloud::secretsIssued() const {
  std::lock_guard lk(st_->mu);
  return st_->issued;
}

// Returns true at once when no token is live, even if nobody has signed in yet.
bool FakeCloud::waitAllSignedOut(std::chrono::nanoseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, limit, [&] { return st_->tokens.empty(); });
}

std::string FakeCloud::linkedTo(const std::string& email) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->accounts.find(email);
  return it == st_->accounts.end() ? std::string() : it->second.linkedTo;
}

}  // namespace velnor::test
