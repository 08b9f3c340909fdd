// The client of the web application's JSON interface, used only while linking: sign in with an
// e-mail address and password, answer a second-factor code, ask for a link for this computer, and
// sign out. Every request is a POST of JSON with our User-Agent, carried by the HTTP client in net/
// (one overall time limit, no redirect followed, TLS verified), and at most 1 MiB of an answer is
// read. Failures are two kinds of error value: apiError (an answer came, but not the one wanted; its
// text is a sentence for a person) and netError (no answer at all). An appClient keeps no state
// between requests and may be used by several threads at once.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"

namespace velnor::net {
class IoRuntime;
}

namespace velnor::link {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kRequestLimit = 30s;  // one request, connect to last byte
inline constexpr std::size_t kMaxAnswer = 1024 * 1024;          // bytes of an answer's body read

inline constexpr std::string_view kNotUnderstood = "Velnor's answer wasn't understood.";

// The web application answered, but not as wanted. The error's text is Detail.
struct apiError {
  int Status = 0;        // the answer's HTTP status; 200 when a 200 answer wasn't usable
  std::string Detail;    // a sentence for a person: for a 5xx net::kSignInTrouble, whatever it said
  std::string LinkedTo;  // "linked_to" of an error answer: who holds the link already
  std::string Said = {};  // the answer's own "detail" (for the log), empty when it gave none
};

// No answer came at all (name lookup, connection, TLS, time limit). Its text is the sentence of
// its cause (net::faultCause), as the connection line says it.
struct netError {
  std::string host;  // host[:port] of the server address, or the whole address if it doesn't parse
  Error err;         // the transport's error; not shown to people
};

// The link endpoint's answer.
struct linkResult {
  std::string LinkToken;  // "link_token"
  std::string Connect;    // "connect"
  struct clinic {
    boost::json::value ID;  // "id": a number or a text, as sent
    std::string Name;       // "name", its first kClinicNameChars characters
    bool NameCut = false;   // the name sent was longer and was cut
  } Clinic;                 // "clinic"

  // The identifier as text: "" when absent or null, a number rounded to a whole one, a text as it
  // is, anything else in its JSON form.
  std::string clinicID() const;
};

// The clinic identifier's text form (see linkResult::clinicID).
std::string clinicIDText(const boost::json::value& id);

// One sign-in's client. `server` has no trailing "/"; paths are appended to it as they are. A
// request still under way when `stop` fires ends at once (the server is shutting down).
class appClient {
 public:
  appClient(std::string server, std::shared_ptr<net::IoRuntime> io, std::chrono::nanoseconds limit = kRequestLimit,
            std::shared_ptr<StopSignal> stop = nullptr);

  const std::string& server() const { return server_; }

  // The one request routine. `bearer` may be empty (no Authorization header); with no `target` the
  // answer's body isn't decoded. A 200 answer is decoded into *target (which must then be an object).
  Error post(std::string_view path, std::string_view bearer, const boost::json::value& body,
             boost::json::object* target) const;

  // Exactly one of ticket and token is non-empty on success; a ticket means a code is needed.
  struct loginAnswer {
    std::string ticket;
    std::string token;
  };
  Result<loginAnswer> login(std::string_view email, std::string_view password) const;
  // The code is sent with white space removed at both ends.
  Result<std::string> loginCode(std::string_view ticket, std::string_view code) const;
  // The result's fields are filled as far as the answer gave them, also when there is an error. A
  // link token that can't go into a header, or an address that can't be dialled, is an answer not
  // understood: nothing would ever connect with it.
  std::pair<linkResult, Error> createLink(std::string_view token, std::string_view computer, bool replace) const;
  // Signs the token out; an empty token sends nothing. The outcome is ignored.
  void logout(std::string_view token) const;

 private:
  std::string server_;
  std::shared_ptr<net::IoRuntime> io_;
  std::chrono::nanoseconds limit_;
  std::shared_ptr<StopSignal> stop_;
};

// Whether `address` may be the web application's base address: a URL without user information,
// with a host, and https, or http for a loopback host. The error quotes the address as given.
Error checkServer(std::string_view address);

// The computer that holds the clinic's link, when `err` is (or wraps) the conflict answer (409).
std::optional<std::string> isConflict(const Error& err);

// The sentence shown to a person for an error of this client.
std::string errAnswerText(const Error& err);

// The log's words for a failed request of this client: its cause and the network's or Velnor's
// own text ("certificate: tls handshake with localhost:443: certificate verify failed", "HTTP 401:
// Wrong password."). Nothing of what the person typed is in it.
std::string errLogText(const Error& err);

}  // namespace velnor::link
