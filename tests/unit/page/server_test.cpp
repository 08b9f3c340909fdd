// The page server through real HTTP on loopback: the guard, the routes, the checks of a POST in
// their order, slow and idle clients, and the graceful shutdown.
#include "page/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "net/io.h"
#include "support/eventually.h"

namespace velnor::page {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// start() hands this to the server and postHeaders() sends it back. The wrong tokens in
// PostChecksInTheirOrder are made by shortening or lengthening it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A plain socket for what the HTTP client won't do: trickle bytes, keep connections idle.
class Raw {
 public:
  // A failed connect doesn't throw; it leaves ok_ false for the test to assert on.
  explicit Raw(int port) : sock_(ctx_) {
    boost::system::error_code ec;
    sock_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }

  // Blocks until the bytes are handed to the system or the connection fails, so false is one sign
  // that the server has closed it.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Reads until `done` holds for what was read, the peer closes, or `limit` passes.
  std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::nanoseconds limit,
                        bool* closed = nullptr) {
    std::string got;
    bool ended = false;
    std::array<char, 4096> chunk;
    // A std::function, because the read's handler has to start the next read through it. The
    // handlers hold references to the locals above, so none may still be pending when this method
    // returns.
    std::function<void()> next = [&] {
      sock_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
        got.append(chunk.data(), n);
        if (ec) {
          // An end of stream and a reset alike count as the peer's closing.
          ended = ec != asio::error::operation_aborted;  // our own cancel at the limit is no end
        } else if (!done(got)) {
          next();
        }
      });
    };
    next();
    // A context that ran out of work in an earlier call stays stopped, and run_for would return at
    // once without this.
    ctx_.restart();
    // Returns early when no further read was started, that is once done holds or the connection
    // has ended; otherwise it lasts for the whole limit.
    ctx_.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    // Not stopped means the limit passed with a read still pending. It is cancelled and its
    // handler run here, since it would otherwise write to chunk and got after they are gone.
    if (!ctx_.stopped()) {
      sock_.cancel();
      ctx_.restart();
      ctx_.run();
    }
    if (closed) *closed = ended;
    return got;
  }

  // One whole answer with a Content-Length.
  std::string readAnswer() {
    return readUntil([](const std::string& s) { return answerComplete(s); }, 10s);
  }

  // Judges the text read so far. If the blank line is at 100 and the length is 13, it takes 100 +
  // 4 + 13 = 117 bytes; 16 is the length of "Content-Length: ". The field name is matched in
  // exactly this spelling.
  static bool answerComplete(const std::string& s) {
    const auto end = s.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto cl = s.find("Content-Length: ");
    // A match behind the blank line is part of the body, not a field. Without a length the answer
    // counts as complete at the end of its header.
    if (cl == std::string::npos || cl > end) return true;
    return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ctx_;
  tcp::socket sock_;
  bool ok_ = false;
};

// What the hooks were called with, in order. The server's threads add to it while the test reads,
// hence the lock.
struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  void note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  // Gives a copy, so the caller can look through it while hooks go on adding.
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return log;
  }
};

// Runs a real server whose hooks record their calls and give fixed answers. SetUp() starts it with
// the default limits; a test that needs others shuts it down, resets srv and calls start() again,
// which also changes the port.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(PageLimits limits) {
    PageHooks h;
    h.csrf = kToken;
    // The clinic's name has characters that the JSON writer must escape; ContentOfTheAnswers looks
    // for them. Fields not set here go out with their defaults.
    h.status = [] {
      pageStatus s;
      s.Version = "1.0.4";
      s.Clinic = "<Harbour & Vets>";
      s.DataDir = "/data";
      return s;
    };
    // Notes the call first and may then block, so a held login is in the log before anything that
    // happens during the hold.
    h.login = [this](const std::string& e, const std::string& p) {
      calls.note("login " + e + "/" + p);
      if (hold) {
        std::unique_lock lk(holdMu);
        // Tells the test that the request has reached the hook. The wait gives up holdMu, so the
        // test can take it to clear hold.
        entered = true;
        holdCv.notify_all();
        holdCv.wait(lk, [&] { return !hold; });
      }
      return link::flowAnswer{"code", "", "", ""};
    };
    // Answers just as login does, so only the noted word shows which of the two the server chose.
    h.relink = [this](const std::string& e, const std::string& p) {
      calls.note("relink " + e + "/" + p);
      return link::flowAnswer{"code", "", "", ""};
    };
    // With no step set, the answer has just its error: {"error":"Wrong code."}. Empty fields are
    // left out of the JSON.
    h.code = [this](const std::string& c) {
      calls.note("code " + c);
      return link::flowAnswer{"", "", "", "Wrong code."};
    };
    h.replace = [this] {
      calls.note("replace");
      return link::flowAnswer{"done", "", "Harbour Vets", ""};
    };
    h.cancel = [this] { calls.note("cancel"); };
    // Log lines land in the same list as the actions, so a line logged during a request would
    // change the counts that some tests compare.
    h.log = [this](const std::string& line) { calls.note("log " + line); };
    // Port 0 lets the system choose a free one, which is read back below before serving starts.
    auto s = PageServer::listen(io, 0, std::move(h), limits);
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(s).value();
    port = srv->port();
    srv->serve();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One blocking request with a limit of 10 s. A refused connection or a timeout comes back as a
  // failed Result, while a 4xx answer is a success with that status.
  Result<net::HttpResponse> ask(const std::string& method, const std::string& path, net::HttpHeaders headers = {},
                                std::string body = "") {
    return net::httpRequest(io, method, base() + path, headers, std::move(body), 10s);
  }

  // Passes the checks of origin, token and content type, so a case that uses it gets as far as its
  // body.
  net::HttpHeaders postHeaders() const {
    return {{"Origin", "http://" + host()}, {"X-CSRF-Token", kToken}, {"Content-Type", "application/json"}};
  }

  // Called for refusals as well as for good answers: the headers must not depend on how a request
  // ended.
  static void expectGuardHeaders(const net::HttpResponse& r, const std::string& what) {
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "form-action 'self'; frame-ancestors 'none'; base-uri 'none'")
        << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
  }

  // Declared before srv and so destroyed after it.
  net::IoRuntime io{2};
  std::shared_ptr<PageServer> srv;
  int port = 0;
  Calls calls;
  std::mutex holdMu;
  std::condition_variable holdCv;
  // The test sets hold before it sends a login; the hook sets entered once it is there. Nothing
  // sets entered back to false, so a second held login in one test could not be waited for this
  // way.
  bool hold = false, entered = false;
};

TEST_F(PageServerTest, GuardAndRoutes) {
  const std::string p = std::to_string(port);
  const std::string misdirected = "This page is only for this computer: open http://127.0.0.1:" + p + "\n";
  // An empty body means that the body isn't compared, while an empty allow is: such an answer must
  // not name methods.
  struct Case {
    std::string method, path, hostHeader;
    int status;
    std::string type, body, allow;
  };
  const std::string json = "application/json; charset=utf-8";
  const std::string textType = "text/plain; charset=utf-8";
  // The order of the checks shows in the cases with two faults. An unknown path under a foreign
  // host gets 421, not 404, so the host comes first; a POST to an unknown path gets 404, not 405,
  // so the path comes before the method. The host is compared as it stands: capitals, a missing
  // port or a dot at the end are enough for a 421.
  const Case cases[] = {
      {"GET", "/status.json", "127.0.0.1:" + p, 200, json, "", ""},
      {"GET", "/status.json?x=1", "localhost:" + p, 200, json, "", ""},
      {"GET", "/status.json", "LOCALHOST:" + p, 421, textType, misdirected, ""},
      {"GET", "/status.json", "127.0.0.1", 421, textType, misdirected, ""},
      {"GET", "/status.json", "[::1]:" + p, 421, textType, misdirected, ""},
      {"GET", "/status.json", "192.168.1.5:" + p, 421, textType, misdirected, ""},
      {"GET", "/status.json", "127.0.0.1:" + p + ".", 421, textType, misdirected, ""},
      {"GET", "/nope", "evil.example:" + p, 421, textType, misdirected, ""},
      {"GET", "/index.html", "127.0.0.1:" + p, 404, textType, "404 page not found\n", ""},
      {"GET", "/web/page.js", "127.0.0.1:" + p, 404, textType, "404 page not found\n", ""},
      {"GET", "/page.js/", "127.0.0.1:" + p, 404, textType, "404 page not found\n", ""},
      {"POST", "/nope", "127.0.0.1:" + p, 404, textType, "404 page not found\n", ""},
      {"GET", "/api/login", "127.0.0.1:" + p, 405, textType, "Method Not Allowed\n", "POST"},
      {"POST", "/status.json", "127.0.0.1:" + p, 405, textType, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/", "127.0.0.1:" + p, 405, textType, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/page.css", "127.0.0.1:" + p, 200, "text/css; charset=utf-8", "", ""},
      {"GET", "/page.js", "127.0.0.1:" + p, 200, "text/javascript; charset=utf-8", "", ""},
      {"GET", "/icon.svg", "127.0.0.1:" + p, 200, "image/svg+xml", "", ""},
      {"GET", "/", "127.0.0.1:" + p, 200, "text/html; charset=utf-8", "", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.path + " Host " + c.hostHeader;
    auto r = ask(c.method, c.path, {{"Host", c.hostHeader}});
    ASSERT_TRUE(r) << what << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_EQ(r->header("Content-Type"), c.type) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << what;
    }
    EXPECT_EQ(r->header("Allow"), c.allow) << what;
    expectGuardHeaders(*r, what);
  }
}

TEST_F(PageServerTest, TwoHostHeadersNameNoOnePage) {
  const std::string own = "Host: " + host() + "\r\n";
  const std::string other = "Host: evil.example:" + std::to_string(port) + "\r\n";
  // The right name given twice is refused too, so it is the number of fields that counts, not
  // whether one of them fits.
  for (const auto& hosts : {own + other, other + own, own + own}) {
    Raw c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /status.json HTTP/1.1\r\n" + hosts + "Connection: close\r\n\r\n"));
    const std::string got = c.readAnswer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 421 ")) << hosts << got;
    EXPECT_TRUE(got.ends_with("This page is only for this computer: open http://127.0.0.1:" + std::to_string(port) + "\n"))
        << got;
  }
}

TEST_F(PageServerTest, ContentOfTheAnswers) {
  auto status = ask("GET", "/status.json");
  ASSERT_TRUE(status);
  // The JSON writer's escapes, then a line feed.
  EXPECT_NE(status->body.find(R"("clinic":"\u003cHarbour \u0026 Vets\u003e")"), std::string::npos) << status->body;
  // The hook sets neither a computer nor a link, hence the empty text and the false. Comparing the
  // start as text also pins the order of the fields.
  EXPECT_TRUE(status->body.starts_with(R"({"version":"1.0.4","computer":"","linked":false,)")) << status->body;
  EXPECT_TRUE(status->body.ends_with("}\n"));

  auto head = ask("HEAD", "/status.json");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "application/json; charset=utf-8");
  // HEAD announces the length that GET's body has, though it sends none. The two can be compared
  // because the hook gives the same status each time.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(status->body.size()));
  EXPECT_EQ(head->body, "");
  expectGuardHeaders(*head, "HEAD");

  auto js = ask("GET", "/page.js");
  ASSERT_TRUE(js);
  // Shows that the script itself is served, by a path it has to contain, and not just something
  // with its content type.
  EXPECT_NE(js->body.find("/status.json"), std::string::npos);
}

TEST_F(PageServerTest, PostChecksInTheirOrder) {
  const std::string origin = "http://" + host();
  // The text around the letters is 10 + 2 = 12 bytes long, which makes 70,000 in all. The JSON is
  // well formed, so its size alone gets it refused.
  const std::string big = R"({"email":")" + std::string(70000 - 12, 'a') + R"("})";
  ASSERT_EQ(big.size(), 70000u);
  struct Case {
    std::string name;
    std::string path;
    net::HttpHeaders headers;
    std::string body;
    int status;
    std::string answer;
    std::string call;  // what the action received; empty when it must not run
  };
  const std::string ct = "application/json";
  // The checks run in the order origin, token, content type, body, and the "beats" cases prove it
  // by failing two at once: with a bad origin and no token the answer is "refused", not "refused:
  // reload the page". Of the body, only the first JSON value counts, and text after it is ignored.
  // It must be an object with texts as values, or null, which acts like an empty object and calls
  // login with two empty texts.
  const Case cases[] = {
      {"no origin, right token", "/api/login", {{"X-CSRF-Token", kToken}, {"Content-Type", ct}}, "{}", 403,
       "refused\n", ""},
      {"https origin", "/api/login", {{"Origin", "https://" + host()}, {"X-CSRF-Token", kToken}, {"Content-Type", ct}},
       "{}", 403, "refused\n", ""},
      {"foreign origin", "/api/login", {{"Origin", "http://evil.example"}, {"X-CSRF-Token", kToken}, {"Content-Type", ct}},
       "{}", 403, "refused\n", ""},
      {"origin with a path", "/api/login", {{"Origin", origin + "/"}, {"X-CSRF-Token", kToken}, {"Content-Type", ct}},
       "{}", 403, "refused\n", ""},
      {"bad origin beats bad token", "/api/login", {{"Origin", "null"}, {"Content-Type", "text/plain"}}, "x", 403,
       "refused\n", ""},
      {"no token", "/api/login", {{"Origin", origin}, {"Content-Type", ct}}, "{}", 403, "refused: reload the page\n", ""},
      {"wrong token", "/api/login", {{"Origin", origin}, {"X-CSRF-Token", kToken.substr(1) + "0"}, {"Content-Type", ct}},
       "{}", 403, "refused: reload the page\n", ""},
      {"short token", "/api/login", {{"Origin", origin}, {"X-CSRF-Token", kToken.substr(1)}, {"Content-Type", ct}}, "{}",
       403, "refused: reload the page\n", ""},
      // A comparison over the header's length alone would let these through.
      {"the token's start", "/api/login",
       {{"Origin", origin}, {"X-CSRF-Token", kToken.substr(0, kToken.size() - 1)}, {"Content-Type", ct}}, "{}", 403,
       "refused: reload the page\n", ""},
      {"empty token", "/api/login", {{"Origin", origin}, {"X-CSRF-Token", ""}, {"Content-Type", ct}}, "{}", 403,
       "refused: reload the page\n", ""},
      {"the token and more", "/api/login", {{"Origin", origin}, {"X-CSRF-Token", kToken + "0"}, {"Content-Type", ct}},
       "{}", 403, "refused: reload the page\n", ""},
      {"bad token beats bad type", "/api/login", {{"Origin", origin}, {"X-CSRF-Token", "x"}, {"Content-Type", "text/plain"}},
       "x", 403, "refused: reload the page\n", ""},
      {"text/plain", "/api/login", {{"Origin", origin}, {"X-CSRF-Token", kToken}, {"Content-Type", "text/plain"}}, "{}",
       415, "refused\n", ""},
      {"no content type", "/api/login", {{"Origin", origin}, {"X-CSRF-Token", kToken}}, "{}", 415, "refused\n", ""},
      {"bad type beats bad body", "/api/login", {{"Origin", origin}, {"X-CSRF-Token", kToken}, {"Content-Type", "text/json"}},
       "[", 415, "refused\n", ""},
      {"a number for a text", "/api/login", postHeaders(), R"({"email":5})", 400, "bad request\n", ""},
      {"an array", "/api/login", postHeaders(), "[]", 400, "bad request\n", ""},
      {"a text", "/api/login", postHeaders(), R"("x")", 400, "bad request\n", ""},
      {"nested object", "/api/login", postHeaders(), R"({"email":{}})", 400, "bad request\n", ""},
      {"70,000 bytes", "/api/login", postHeaders(), big, 400, "bad request\n", ""},
      {"empty", "/api/login", postHeaders(), "", 400, "bad request\n", ""},
      {"cut short", "/api/login", postHeaders(), R"({"email":"a")", 400, "bad request\n", ""},
      {"null", "/api/login", postHeaders(), "null", 200, "{\"step\":\"code\"}\n", "login /"},
      {"empty object", "/api/login", postHeaders(), "{}", 200, "{\"step\":\"code\"}\n", "login /"},
      {"charset and text after the value", "/api/login",
       {{"Origin", "http://localhost:" + std::to_string(port)}, {"X-CSRF-Token", kToken},
        {"Content-Type", "application/json; charset=utf-8"}},
       R"({"email":"a@b.nz","password":"p w","x":"y"} trailing)", 200, "{\"step\":\"code\"}\n", "login a@b.nz/p w"},
      {"relink", "/api/login", postHeaders(), R"({"email":"a@b.nz","password":"p","relink":"true"})", 200,
       "{\"step\":\"code\"}\n", "relink a@b.nz/p"},
      {"relink only with true", "/api/login", postHeaders(), R"({"email":"a@b.nz","password":"p","relink":"yes"})", 200,
       "{\"step\":\"code\"}\n", "login a@b.nz/p"},
      {"code", "/api/code", postHeaders(), R"({"code":"123456"})", 200, "{\"error\":\"Wrong code.\"}\n", "code 123456"},
      {"replace ignores the body", "/api/replace", postHeaders(), R"({"a":"b"})", 200,
       "{\"step\":\"done\",\"clinic\":\"Harbour Vets\"}\n", "replace"},
      {"cancel", "/api/cancel", postHeaders(), "{}", 200, "{}\n", "cancel"},
  };
  for (const auto& c : cases) {
    // The log grows over the whole loop, so each case is judged by what it adds.
    const auto before = calls.all().size();
    auto r = ask("POST", c.path, c.headers, c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
    // A refusal is plain text. An action that fails, such as a wrong code, is still a 200 with
    // JSON.
    EXPECT_EQ(r->header("Content-Type"),
              c.status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8")
        << c.name;
    expectGuardHeaders(*r, c.name);
    const auto after = calls.all();
    if (c.call.empty()) {
      EXPECT_EQ(after.size(), before) << c.name << ": the action ran";
    } else {
      // Exactly one more: neither a second action nor a log line may come with it. The check also
      // makes back() below safe to call on this list.
      ASSERT_EQ(after.size(), before + 1) << c.name;
      EXPECT_EQ(after.back(), c.call) << c.name;
    }
  }
}

TEST_F(PageServerTest, KeepAliveCarriesSeveralRequests) {
  Raw c(port);
  ASSERT_TRUE(c.ok());
  const std::string get = "GET /status.json HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  // All three go over the same socket, so a server that closed after an answer would fail the next
  // round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(get));
    EXPECT_TRUE(c.readAnswer().starts_with("HTTP/1.1 200 OK\r\n")) << i;
  }
}

TEST_F(PageServerTest, ExpectContinueGetsItsGoAhead) {
  Raw c(port);
  ASSERT_TRUE(c.ok());
  // Sends the header alone. The 13 bytes it announces, {"code":"42"}, are kept back until the
  // server asks for them.
  ASSERT_TRUE(c.send("POST /api/code HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                     "\r\nX-CSRF-Token: " + kToken +
                     "\r\nContent-Type: application/json\r\nContent-Length: 13\r\nExpect: 100-continue\r\n\r\n"));
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  // Compared whole, so nothing but the go-ahead may come before the body has been sent.
  EXPECT_EQ(c.readUntil([&](const std::string& s) { return s.size() >= cont.size(); }, 10s), cont);
  ASSERT_TRUE(c.send(R"({"code":"42"})"));
  const std::string answer = c.readAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"Wrong code.\"}\n")) << answer;
  // The answer is built from what the hook returned, so by now the call has been noted.
  EXPECT_EQ(calls.all().back(), "code 42");
}

TEST_F(PageServerTest, SlowHeaderIsCutWithoutHoldingUpOthers) {
  // Stops the server that SetUp() started, so that start() can bring up one with a short limit.
  srv->shutdown(3s);
  srv.reset();
  const auto limit = 400ms;
  start(PageLimits{limit, 64 * 1024});

  // Taken before the connection exists, so the time measured can't come out shorter than what the
  // server waited.
  const auto began = std::chrono::steady_clock::now();
  Raw slow(port);
  ASSERT_TRUE(slow.ok());
  // Ends inside a field's value, without a line end. Each byte sent later makes that value longer,
  // and the header never finishes.
  ASSERT_TRUE(slow.send("GET /status.json HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: "));
  // One byte per round, and a whole request from another client in each round, until the server
  // cuts the slow one off.
  bool cut = false;
  int served = 0;
  while (!cut && std::chrono::steady_clock::now() - began < 20s) {
    // The cut can show in either of two ways: a send that fails here, or a read below that finds
    // the connection ended.
    if (!slow.send("a")) {
      cut = true;
      break;
    }
    auto r = ask("GET", "/status.json");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    ++served;
    bool closed = false;
    // Takes a short look: whatever arrives ends it, and after 1 ms it gives up. Only an ended
    // connection sets closed; if text comes first, a later round sees the end.
    slow.readUntil([](const std::string&) { return true; }, 1ms, &closed);
    cut = closed;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  // The limit has to cover the header as a whole. One that began anew with each byte would not run
  // out while the rounds stay shorter than 400 ms.
  EXPECT_TRUE(cut);
  EXPECT_GE(took, limit);
  EXPECT_GT(served, 0);
}

TEST_F(PageServerTest, IdleKeepAliveConnectionsNeitherBlockNorDelayShutdown) {
  const std::string get = "GET /status.json HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(idle.back()->ok()) << i;
    ASSERT_TRUE(idle.back()->send(get)) << i;
    // Reading the answer makes sure that the connection has been served and is now idle, not
    // merely waiting to be accepted.
    ASSERT_TRUE(idle.back()->readAnswer().starts_with("HTTP/1.1 200 OK\r\n")) << i;
  }
  auto r = ask("GET", "/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);

  EXPECT_TRUE(srv->shutdown(3s));  // every connection ended within the limit
  for (auto& c : idle) {
    bool closed = false;
    // The condition never holds, so this returns when the server closes or after 5 s, and closed
    // tells which.
    c->readUntil([](const std::string&) { return false; }, 5s, &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(ask("GET", "/status.json"));  // nothing listens any more
}

TEST_F(PageServerTest, ShutdownLetsTheRequestInProgressFinish) {
  {
    std::lock_guard lk(holdMu);
    // Set before the client starts, so its login is sure to find it.
    hold = true;
  }
  // Starts as an error, so a client that never got to assign it fails the check below. It is read
  // only after the join.
  Result<net::HttpResponse> answer = Error("not yet");
  std::thread client([&] { answer = ask("POST", "/api/login", postHeaders(), "{}"); });
  {
    std::unique_lock lk(holdMu);
    // Shutdown may begin only once the request is inside the hook; otherwise it could stop the
    // server before the request got there.
    ASSERT_TRUE(holdCv.wait_for(lk, 20s, [&] { return entered; }));
  }
  std::atomic<bool> done{false};
  bool clean = false;
  // shutdown() blocks until the connections have ended, so it needs a thread of its own while this
  // one releases the hook.
  std::thread stopper([&] {
    clean = srv->shutdown(20s);
    done = true;
  });
  // Accepting has stopped while the request is still running.
  EXPECT_TRUE(test::eventually([&] { return !ask("GET", "/status.json"); }));
  // The hook is still held, so shutdown() can't have returned yet. done is atomic because it is
  // read while that thread runs; clean is read after the join.
  EXPECT_FALSE(done);
  {
    std::lock_guard lk(holdMu);
    hold = false;
  }
  holdCv.notify_all();
  client.join();
  stopper.join();
  EXPECT_TRUE(clean);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"step\":\"code\"}\n");
  // The request is answered in full, but the client is told that the connection won't be kept.
  EXPECT_EQ(answer->header("Connection"), "close");
}

TEST_F(PageServerTest, ACancelIsHeardWhileASignInStepWaits) {
  {
    std::lock_guard lk(holdMu);
    hold = true;
  }
  Result<net::HttpResponse> login = Error("not yet");
  std::thread client([&] { login = ask("POST", "/api/login", postHeaders(), "{}"); });
  {
    std::unique_lock lk(holdMu);
    ASSERT_TRUE(holdCv.wait_for(lk, 20s, [&] { return entered; }));
  }
  // The step still waits, and the cancel that is to cut it short is answered all the same.
  auto cancel = ask("POST", "/api/cancel", postHeaders(), "{}");
  {
    // Released only after the cancel has come back. Had the cancel been queued behind the login,
    // ask() would have run into its limit of 10 s.
    std::lock_guard lk(holdMu);
    hold = false;
  }
  holdCv.notify_all();
  client.join();
  // Checked after the join, because login is assigned on the client's thread.
  ASSERT_TRUE(cancel) << cancel.error().text();
  EXPECT_EQ(cancel->body, "{}\n");
  ASSERT_TRUE(login) << login.error().text();
  const auto log = calls.all();
  // The login noted itself before it began to wait, so it is first and the cancel second.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "cancel");
}

TEST_F(PageServerTest, RequestShapes) {
  const std::string p = std::to_string(port);
  const std::string own = host();
  // The fields that pass the checks of a POST. A case sent without them is refused before its body
  // matters.
  const std::string post = "Origin: http://" + own + "\r\nX-CSRF-Token: " + kToken + "\r\nContent-Type: application/json\r\n";
  // More than the socket buffers take in. Under Wine every read of the server's goes through the
  // Wine server, a megabyte a second or so on a busy machine: a body that still fills the buffers,
  // well inside the server's time limit.
#ifdef _WIN32
  const std::string big(2 << 20, 'x');
#else
  const std::string big(8 << 20, 'x');
#endif
  const std::string misdirected = "This page is only for this computer: open http://127.0.0.1:" + p + "\n";
  struct Case {
    std::string name;
    std::string head;  // request line and fields, without the body's length
    std::string body;
    std::string status;
    std::string answer;  // the body that ends the answer; empty: not checked
  };
  const Case cases[] = {
      {"absolute form", "GET http://" + own + "/status.json HTTP/1.1\r\nHost: " + own + "\r\n", "", "200 OK", ""},
      {"absolute form, localhost and a query", "GET http://localhost:" + p + "/status.json?x=1 HTTP/1.1\r\nHost: " + own + "\r\n",
       "", "200 OK", ""},
      {"absolute form, scheme in capitals", "GET HTTP://" + own + "/page.css HTTP/1.1\r\nHost: " + own + "\r\n", "", "200 OK", ""},
      {"absolute form without a path", "GET http://" + own + " HTTP/1.1\r\nHost: " + own + "\r\n", "", "200 OK", ""},
      {"absolute form, unknown path", "GET http://" + own + "/nope HTTP/1.1\r\nHost: " + own + "\r\n", "", "404 Not Found",
       "404 page not found\n"},
      {"absolute form POST", "POST http://" + own + "/api/code HTTP/1.1\r\nHost: " + own + "\r\n" + post,
       R"({"code":"7"})", "200 OK", "{\"error\":\"Wrong code.\"}\n"},
      {"absolute form, another host", "GET http://evil.example:" + p + "/status.json HTTP/1.1\r\nHost: " + own + "\r\n", "",
       "421 Misdirected Request", misdirected},
      {"absolute form, another Host field", "GET http://" + own + "/status.json HTTP/1.1\r\nHost: evil.example:" + p + "\r\n",
       "", "421 Misdirected Request", misdirected},
      {"absolute form, https", "GET https://" + own + "/status.json HTTP/1.1\r\nHost: " + own + "\r\n", "",
       "421 Misdirected Request", misdirected},
      {"absolute form, user information", "GET http://me@" + own + "/status.json HTTP/1.1\r\nHost: " + own + "\r\n", "",
       "421 Misdirected Request", misdirected},
      {"absolute form, no port", "GET http://127.0.0.1/status.json HTTP/1.1\r\nHost: " + own + "\r\n", "",
       "421 Misdirected Request", misdirected},
      {"refused POST with a large body", "POST /api/login HTTP/1.1\r\nHost: " + own + "\r\nContent-Type: application/json\r\n",
       big, "403 Forbidden", "refused\n"},
      {"POST with a body over the limit", "POST /api/login HTTP/1.1\r\nHost: " + own + "\r\n" + post, big,
       "400 Bad Request", "bad request\n"},
      {"GET with a body", "GET /status.json HTTP/1.1\r\nHost: " + own + "\r\n", "hello", "200 OK", ""},
      {"GET with a large body", "GET /status.json HTTP/1.1\r\nHost: " + own + "\r\n", big, "200 OK", ""},
  };
  for (const auto& c : cases) {
    Raw conn(port);
    ASSERT_TRUE(conn.ok()) << c.name;
    // The whole request goes out before anything is read, as simple clients do.
    const std::string length = c.body.empty() ? "" : "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    // send() blocks until the last byte is taken, so it succeeds with a large body only if the
    // server goes on reading after it has decided on its answer.
    EXPECT_TRUE(conn.send(c.head + length + "\r\n" + c.body)) << c.name << ": the request was cut off";
    const std::string got = conn.readAnswer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.name << ": " << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with(c.answer)) << c.name << ": " << got.substr(0, 400);
    // A body the server didn't read ends the connection after the answer.
    const bool unread = !c.body.empty() && !c.name.starts_with("absolute form");
    // The POST in absolute form has a body too, but the server reads that one to its end and keeps
    // the connection. Its name is what exempts it here, so a new case whose body is read needs a
    // name with the same start.
    EXPECT_EQ(got.find("Connection: close\r\n") != std::string::npos, unread) << c.name;
  }
}

TEST_F(PageServerTest, AKeptAliveConnectionWithoutARequestIsClosedAfterTheIdleLimit) {
  srv->shutdown(3s);
  srv.reset();
  PageLimits limits;
  // Only this limit is changed, so no other one is short enough to be what closes the connection.
  limits.idle = 200ms;
  start(limits);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /status.json HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  // One answered request first, so the time that runs out is that of a kept connection and not
  // that of a first header.
  ASSERT_TRUE(c.readAnswer().starts_with("HTTP/1.1 200 OK\r\n"));
  bool closed = false;
  c.readUntil([](const std::string&) { return false; }, 20s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(PageServerTest, ANewConnectionClosesTheLongestIdleOne) {
  srv->shutdown(3s);
  srv.reset();
  PageLimits limits;
  // Room for three: the busy connection and the two idle ones fill it, and the fourth forces the
  // server to choose.
  limits.connections = 3;
  start(limits);
  const std::string get = "GET /status.json HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";

  // The first connection is in the middle of a request: not idle, however long it has been open.
  {
    std::lock_guard lk(holdMu);
    hold = true;
  }
  Raw busy(port);
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(busy.send("POST /api/login HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                        "\r\nX-CSRF-Token: " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  {
    std::unique_lock lk(holdMu);
    // The request must be in the hook before the others connect, or the server might take this
    // connection for an idle one.
    ASSERT_TRUE(holdCv.wait_for(lk, 20s, [&] { return entered; }));
  }
  // Connected in the order they are declared, which makes the first the one that has been idle
  // longer. Neither sends anything yet.
  Raw older(port), newer(port);
  ASSERT_TRUE(older.ok() && newer.ok());
  Raw arriving(port);
  ASSERT_TRUE(arriving.ok());
  ASSERT_TRUE(arriving.send(get));
  EXPECT_TRUE(arriving.readAnswer().starts_with("HTTP/1.1 200 OK\r\n"));

  bool closed = false;
  // The busy connection has been open longer still, but it is not the one to go.
  older.readUntil([](const std::string&) { return false; }, 20s, &closed);
  EXPECT_TRUE(closed) << "the connection idle longest makes room";
  // One closed connection was enough, so this one must still be served.
  ASSERT_TRUE(newer.send(get));
  EXPECT_TRUE(newer.readAnswer().starts_with("HTTP/1.1 200 OK\r\n"));
  {
    std::lock_guard lk(holdMu);
    hold = false;
  }
  holdCv.notify_all();
  // A complete answer proves that the connection survived while the server was making room.
  const std::string answer = busy.readAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("{\"step\":\"code\"}\n")) << answer;
}

TEST_F(PageServerTest, WhileEveryConnectionIsBusyANewOneWaitsItsTurn) {
  srv->shutdown(3s);
  srv.reset();
  PageLimits limits;
  // With a single place, held by a request in progress, there is nothing the server could close
  // for a newcomer.
  limits.connections = 1;
  start(limits);
  {
    std::lock_guard lk(holdMu);
    hold = true;
  }
  Raw busy(port);
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(busy.send("POST /api/login HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                        "\r\nX-CSRF-Token: " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  {
    std::unique_lock lk(holdMu);
    ASSERT_TRUE(holdCv.wait_for(lk, 20s, [&] { return entered; }));
  }
  Raw next(port);
  // Says little about the server: the system completes a connection to a listening socket before
  // the program accepts it.
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next.send("GET /status.json HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  {
    // Released only after the second request has been sent, so it really had to wait.
    std::lock_guard lk(holdMu);
    hold = false;
  }
  holdCv.notify_all();
  EXPECT_TRUE(busy.readAnswer().ends_with("{\"step\":\"code\"}\n"));
  EXPECT_TRUE(next.readAnswer().starts_with("HTTP/1.1 200 OK\r\n"));
  bool closed = false;
  // The first answer has been read by now, so what remains is to see this connection end.
  busy.readUntil([](const std::string&) { return false; }, 20s, &closed);
  EXPECT_TRUE(closed) << "once idle, the first made room for the second";
}

TEST(OwnHost, ExactHostAndPortOnly) {
  EXPECT_TRUE(ownHost("127.0.0.1:8760", 8760));
  EXPECT_TRUE(ownHost("localhost:8760", 8760));
  // The whole text has to match. Port 08760 is the same number but still refused, as are a space
  // in front, a dot behind the name and the IPv6 loopback address.
  for (const char* h : {"127.0.0.1", "localhost", "LOCALHOST:8760", "127.0.0.1:8761", "[::1]:8760", "localhost.:8760",
                        " 127.0.0.1:8760", "127.0.0.1:08760", ""}) {
    EXPECT_FALSE(ownHost(h, 8760)) << h;
  }
}

}  // namespace
}  // namespace velnor::page
