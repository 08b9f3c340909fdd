#include "link/cloud.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "net/cause.h"
#include "net/endpoint.h"
#include "net/http_client.h"

namespace velnor::link {

namespace {

Error apiErr(int status, std::string detail, std::string linkedTo = {}, std::string said = {}) {
  std::string text = detail;
  return Error::of(apiError{status, std::move(detail), std::move(linkedTo), std::move(said)}, std::move(text));
}

Error notUnderstood() { return apiErr(200, std::string(kNotUnderstood)); }

// host[:port] of the address for messages; the whole address when it isn't a URL.
std::string hostForMessage(const std::string& server) {
  auto u = boost::urls::parse_uri(server);
  if (!u || u->encoded_host().empty()) return server;
  return std::string(u->encoded_host_and_port());
}

// Whether a request to `url` can be made at all: an http(s) URL with a host.
bool usableURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host_address().empty()) return false;
  const std::string scheme = lowerASCII(u->scheme());
  return scheme == "http" || scheme == "https";
}

// A link token goes into the Authorization header of every connection as it is: one word of
// visible ASCII characters, or no connection could ever carry it.
bool sendableToken(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Whether a link's WebSocket address can be dialled at all: a URL (so no space or control character
// in it) whose port, when it names one, is a port. Whether it may be dialled is safeConnect's question.
bool dialable(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (!u->has_port()) return true;
  const std::string_view port = u->port();  // empty for a ":" followed by no digits
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

// An error answer's sentence and "linked_to"; a body that isn't the error object is ignored. The
// sentence is shown and logged as it is, so its control characters are escaped here, once.
Error refusal(const net::HttpResponse& r) {
  std::string detail, linkedTo;
  if (!r.truncated) {
    if (auto v = json::parse(r.body); v && v->is_object()) {
      const auto& o = v->get_object();
      if (const auto* d = json::member(o, "detail"); d && d->is_string()) detail = escapeControls(d->get_string());
      if (const auto* l = json::member(o, "linked_to"); l && l->is_string()) {
        linkedTo = std::string(firstChars(l->get_string(), kClinicNameChars));  // a computer's name, bounded as a clinic's
      }
    }
  }
  std::string said = detail;
  // Velnor's own trouble is no fault of the person's, whatever words came with it.
  if (r.status >= 500 && r.status <= 599) {
    detail = std::string(net::kSignInTrouble);
  } else if (detail.empty()) {
    detail = fmt::format("Velnor didn't accept that (HTTP {}).", r.status);
  }
  return apiErr(r.status, std::move(detail), std::move(linkedTo), std::move(said));
}

}  // namespace

std::string clinicIDText(const boost::json::value& id) {
  switch (id.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::int64: return std::to_string(id.get_int64());
    case boost::json::kind::uint64: return std::to_string(id.get_uint64());
    case boost::json::kind::double_: return fmt::format("{:.0f}", std::round(id.get_double()));
    case boost::json::kind::string: return std::string(id.get_string());
    default: return boost::json::serialize(id);
  }
}

std::string linkResult::clinicID() const { return clinicIDText(Clinic.ID); }

appClient::appClient(std::string server, std::shared_ptr<net::IoRuntime> io, std::chrono::nanoseconds limit,
                     std::shared_ptr<StopSignal> stop)
    : server_(std::move(server)), io_(std::move(io)), limit_(limit), stop_(std::move(stop)) {}

Error appClient::post(std::string_view path, std::string_view bearer, const boost::json::value& body,
                      boost::json::object* target) const {
  const std::string url = server_ + std::string(path);
  if (!usableURL(url)) return errorf("can't make a request to {}", quote(server_));
  net::HttpHeaders headers{
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"User-Agent", std::string(userAgent())},
  };
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(bearer));

  auto r = net::httpRequest(*io_, "POST", url, headers, json::write(body), limit_, kMaxAnswer, stop_.get());
  if (!r) {
    std::string text(net::causeSentence(net::faultCause(r.error())));
    return Error::of(netError{hostForMessage(server_), r.error()}, std::move(text));
  }
  if (r->status != 200) return refusal(*r);
  if (!target) return {};
  // A body cut at the limit is never taken for a whole answer, even if what was read parses.
  if (r->truncated) return notUnderstood();
  auto v = json::parse(r->body);
  if (!v || !(v->is_object() || v->is_null())) return notUnderstood();
  *target = v->is_object() ? std::move(v->get_object()) : boost::json::object();
  return {};
}

Result<appClient::loginAnswer> appClient::login(std::string_view email, std::string_view password) const {
  boost::json::object body;
  body["email"] = email;
  body["password"] = password;
  boost::json::object answer;
  if (auto err = post("/api/auth/login", "", body, &answer)) return err;
  bool needsCode = false;
  loginAnswer out;
  if (json::readBool(answer, "needs_code", needsCode) || json::readString(answer, "ticket", out.ticket) ||
      json::readString(answer, "token", out.token)) {
    return notUnderstood();
  }
  if (needsCode && !out.ticket.empty()) return loginAnswer{std::move(out.ticket), {}};
  if (!out.token.empty()) return loginAnswer{{}, std::move(out.token)};
  return notUnderstood();
}

Result<std::string> appClient::loginCode(std::string_view ticket, std::string_view code) const {
  boost::json::object body;
  body["code"] = trimSpace(code);
  body["ticket"] = ticket;
  boost::json::object answer;
  if (auto err = post("/api/auth/login/code", "", body, &answer)) return err;
  std::string token;
  if (json::readString(answer, "token", token) || token.empty()) return notUnderstood();
  return token;
}

std::pair<linkResult, Error> appClient::createLink(std::string_view token, std::string_view computer,
                                                   bool replace) const {
  boost::json::object body;
  body["name"] = computer;
  body["platform"] = kPlatform;
  body["replace"] = replace;
  body["version"] = kVersion;
  boost::json::object answer;
  linkResult res;
  if (auto err = post("/api/link/create", token, body, &answer)) return {std::move(res), err};

  bool typed = !json::readString(answer, "link_token", res.LinkToken) && !json::readString(answer, "connect", res.Connect);
  if (const auto* c = json::member(answer, "clinic"); typed && c && !c->is_null()) {
    if (c->is_object()) {
      const auto& co = c->get_object();
      if (const auto* id = json::member(co, "id")) res.Clinic.ID = *id;
      typed = !json::readString(co, "name", res.Clinic.Name);
      const std::size_t kept = firstChars(res.Clinic.Name, kClinicNameChars).size();
      res.Clinic.NameCut = kept < res.Clinic.Name.size();
      res.Clinic.Name.resize(kept);
    } else {
      typed = false;
    }
  }
  if (!typed || res.LinkToken.empty() || res.Connect.empty() || !sendableToken(res.LinkToken) ||
      !dialable(res.Connect)) {
    return {std::move(res), notUnderstood()};
  }
  if (!net::safeConnect(server_, res.Connect)) {
    return {std::move(res), apiErr(200, "Velnor gave an address to connect to that isn't secure.")};
  }
  return {std::move(res), Error()};
}

void appClient::logout(std::string_view token) const {
  if (token.empty()) return;
  (void)post("/api/auth/logout", token, boost::json::object(), nullptr);
}

Error checkServer(std::string_view address) {
  const Error bad = errorf("Velnor's address must start with https:// (not {}).", quote(address));
  auto u = boost::urls::parse_uri(address);
  if (!u || u->has_userinfo()) return bad;
  const std::string host = std::string(u->host_address());
  if (host.empty()) return bad;
  const std::string scheme = lowerASCII(u->scheme());
  if (scheme == "https" || (scheme == "http" && net::isLoopback(host))) return {};
  return bad;
}

std::optional<std::string> isConflict(const Error& err) {
  const auto* a = errorAs<apiError>(err);
  if (!a || a->Status != 409) return std::nullopt;
  return a->LinkedTo.empty() ? std::string("another computer") : a->LinkedTo;
}

std::string errAnswerText(const Error& err) {
  if (const auto* a = errorAs<apiError>(err)) return a->Detail;
  if (const auto* n = errorAs<netError>(err)) return std::string(net::causeSentence(net::faultCause(n->err)));
  return err.text();
}

std::string errLogText(const Error& err) {
  if (const auto* a = errorAs<apiError>(err)) {
    if (a->Status == 200) return a->Detail;
    return a->Said.empty() ? fmt::format("HTTP {}", a->Status) : fmt::format("HTTP {}: {}", a->Status, a->Said);
  }
  if (const auto* n = errorAs<netError>(err)) return fmt::format("{}: {}", net::faultCause(n->err), n->err.text());
  return err.text();
}

}  // namespace velnor::link
