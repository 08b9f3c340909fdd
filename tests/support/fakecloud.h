// The stand-in web application's HTTP interface for linking, on a FakeApp's port: "/api/auth/login",
// "/api/auth/login/code", "/api/link/create" and "/api/auth/logout", with accounts that a test sets
// up. Every request is recorded by the FakeApp (FakeApp::requests). A created link's token becomes
// the token the FakeApp's WebSocket endpoint demands, and its "connect" address is the endpoint on
// the host the request was sent to. A test can force the next answers of a path (any status, a
// redirect, a body over the client's limit, an answer that never comes, a body that isn't JSON).
//
// Safe to use from any thread; the FakeApp must outlive it, and it takes over the FakeApp's HTTP
// handler (FakeApp::onHttp) while it lives.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fakeapp.h"

namespace velnor::test {

struct FakeAccount {
  std::string email = "admin@clinic.example";
  std::string password = "correct horse";
  std::string code;                 // the authenticator code; empty: no second factor
  std::string clinicID = "\"c-1\"";  // the clinic's "id" as JSON text: "\"c-1\"", "42", "null"
  std::string clinicName = "Harbour Vets";
  std::string linkedTo;             // the computer that holds the clinic's link; empty: none
};

// The JSON text of a clinic identifier typed by a person: a number when it is all digits, else a text.
std::string jsonText(std::string_view id);

// Answers a test can force.
HttpReply jsonReply(int status, std::string body);
HttpReply redirectReply(std::string location);        // 302 with Location
HttpReply oversizeReply(std::size_t bytes);           // 200 with a valid JSON body of that many bytes
HttpReply slowReply();                                // never answers
HttpReply textReply(int status, std::string body);    // not JSON

class FakeCloud {
 public:
  explicit FakeCloud(FakeApp& app);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  void addAccount(FakeAccount account);
  // The next `times` requests to `path` get `reply` instead of their real answer.
  void force(const std::string& path, HttpReply reply, int times = 1);

  // Sign-in tokens issued and not signed out yet.
  std::vector<std::string> liveTokens() const;
  // Every sign-in token, ticket and link token handed out so far.
  std::vector<std::string> secretsIssued() const;
  // Waits until no sign-in token is live any more.
  bool waitAllSignedOut(std::chrono::nanoseconds limit = kFakeWait) const;
  // The computer that holds the clinic's link now (after a link was created), by the account's e-mail.
  std::string linkedTo(const std::string& email) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  FakeApp& app_;
};

}  // namespace velnor::test
