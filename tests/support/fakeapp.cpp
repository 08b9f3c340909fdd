/*
 * Runs a server inside the test process on one thread of its own and gives the test blocking calls
 * to steer it and to see what reached it. The constructor binds, listens and starts the accept
 * loop, which hands each socket to fake::serve. What the two sides share sits in State under mu,
 * and the wait methods sleep on cv until their condition holds. Sending and closing go to the
 * current session with a promise to wait on, and return false when there is no session.
 */
#include "support/fakeapp_session.h"

namespace velnor::test {

// The first match wins when a header repeats, and an absent header gives nullopt, which keeps it
// apart from one sent empty.
std::optional<std::string> Asked::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameFold(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

using fake::logFailure;

asio::awaitable<void> acceptLoop(FakeApp::State& st) {
  for (;;) {
    // Each socket gets its own strand, so the handlers of one connection never overlap. An accept
    // error comes back as a value and ends the loop for good.
    auto [ec, sock] = co_await st.acceptor.async_accept(asio::make_strand(st.ioc), kTuple);
    if (ec) co_return;
    // Messages wait for each other's answers; don't hold small ones back to fill a segment.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    {
      // Counted before any byte is exchanged, so a connection that fails its handshake is an
      // attempt too.
      std::lock_guard lk(st.mu);
      ++st.attempts;
    }
    st.cv.notify_all();
    st.event("connection attempt");
    fake::serve(st, std::move(sock));
  }
}

}  // namespace

FakeApp::FakeApp() : FakeApp(Options{}) {}

FakeApp::FakeApp(Options opt) : st_(std::make_shared<State>(std::move(opt))) {
  State& st = *st_;
  if (st.opt.tls) {
    if (!st.opt.ca) {
      std::fprintf(stderr, "fake app: TLS needs a test CA\n");
      std::abort();
    }
    st.tls.emplace(asio::ssl::context::tls_server);
    // Certificate and key switch together, since a key only works with the certificate made for
    // it.
    const auto cert = st.opt.wrongName ? st.opt.ca->wrongCert() : st.opt.ca->leafCert();
    const auto key = st.opt.wrongName ? st.opt.ca->wrongKey() : st.opt.ca->leafKey();
    st.tls->use_certificate_chain_file(cert.string());
    st.tls->use_private_key_file(key.string(), asio::ssl::context::pem);
  }
  const tcp::endpoint at(asio::ip::make_address(st.opt.listen), st.opt.port);
  st.acceptor.open(at.protocol());
  // Lets a fixed port be bound again while connections of an earlier server on it are still
  // winding down.
  st.acceptor.set_option(asio::socket_base::reuse_address(true));
  st.acceptor.bind(at);
  st.acceptor.listen();
  // The socket already listens here, so a client may connect as soon as the constructor returns.
  asio::co_spawn(st.ioc, acceptLoop(st), logFailure);
  st.thread = std::thread([&st] {
    // Without the guard run() would return once the accept loop ended and no work was left, and
    // later posts would never run.
    auto work = asio::make_work_guard(st.ioc);
    st.ioc.run();
  });
}

FakeApp::~FakeApp() {
  st_->ioc.stop();
  // After the join no handler runs any more, so the session can be dropped without a race, while
  // st_ still keeps the io_context alive.
  st_->thread.join();
  std::lock_guard lk(st_->mu);
  st_->current.reset();
}

int FakeApp::port() const { return st_->port(); }

std::string FakeApp::wsUrl(std::string_view host) const {
  return st_->scheme(true) + "://" + std::string(host) + ":" + std::to_string(port()) + "/ws";
}

std::string FakeApp::serverUrl(std::string_view host) const {
  return st_->scheme(false) + "://" + std::string(host) + ":" + std::to_string(port());
}

void FakeApp::answerHandshake(int status) {
  std::lock_guard lk(st_->mu);
  st_->handshakeStatus = status;
}

// Options may change while the server runs, so they are written under mu like the rest of the
// shared state.
void FakeApp::setToken(std::string token) {
  std::lock_guard lk(st_->mu);
  st_->opt.token = std::move(token);
}

void FakeApp::setAutoWelcome(bool on) {
  std::lock_guard lk(st_->mu);
  st_->opt.autoWelcome = on;
}

void FakeApp::setAnswerPings(bool on) {
  std::lock_guard lk(st_->mu);
  st_->answerPings = on;
}

void FakeApp::onMessage(std::function<void(std::string_view)> handler) {
  std::lock_guard lk(st_->mu);
  st_->handler = std::move(handler);
}

// fn runs on the one thread that serves every connection, so it must not block.
void FakeApp::post(std::function<void()> fn) { asio::post(st_->ioc, std::move(fn)); }

// True means only that a session took the text, not that it was sent. Nothing is waited for, which
// suits code running on the server's own thread.
bool FakeApp::sendAsync(std::string text) {
  auto s = st_->cur();
  if (!s) return false;
  s->write(std::move(text), false, nullptr);
  return true;
}

void FakeApp::setReading(bool on) { st_->gate->holdReads(!on); }

void FakeApp::onHttp(std::function<HttpReply(const Asked&)> handler) {
  std::lock_guard lk(st_->mu);
  st_->http = std::move(handler);
}

void FakeApp::setObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard lk(st_->mu);
  st_->observer = std::move(observer);
}

int FakeApp::attempts() const {
  std::lock_guard lk(st_->mu);
  return st_->attempts;
}

int FakeApp::connections() const {
  std::lock_guard lk(st_->mu);
  return st_->connections;
}

// n counts from the start of the app, not from this call: after two attempts, waiting for 2
// returns at once and waiting for the next one takes 3.
bool FakeApp::waitAttempts(int n, std::chrono::nanoseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, limit, [&] { return st_->attempts >= n; });
}

bool FakeApp::waitConnections(int n, std::chrono::nanoseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, limit, [&] { return st_->connections >= n; });
}

std::vector<Asked> FakeApp::requests() const {
  std::lock_guard lk(st_->mu);
  return st_->requests;
}

std::optional<Asked> FakeApp::lastHandshake() const {
  std::lock_guard lk(st_->mu);
  return st_->lastHandshake;
}

namespace {

// The caller holds lk, which the wait releases while it sleeps. Each text is handed out once, and
// nullopt means none came in time.
std::optional<std::string> popFront(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                                    std::deque<std::string>& q, std::chrono::nanoseconds limit) {
  if (!cv.wait_for(lk, limit, [&] { return !q.empty(); })) return std::nullopt;
  std::string s = std::move(q.front());
  q.pop_front();
  return s;
}

}  // namespace

std::optional<std::string> FakeApp::nextHello(std::chrono::nanoseconds limit) {
  std::unique_lock lk(st_->mu);
  return popFront(lk, st_->cv, st_->hellos, limit);
}

std::optional<std::string> FakeApp::nextMessage(std::chrono::nanoseconds limit) {
  std::unique_lock lk(st_->mu);
  return popFront(lk, st_->cv, st_->messages, limit);
}

// The id is raw JSON text, so a string id must be passed with its quotes. The comma ends the
// match: id 7 looks for {"id":7, and does not take an answer to 70.
std::optional<std::string> FakeApp::waitAnswer(std::string_view id, std::chrono::nanoseconds limit) {
  // Answers open with the id, byte for byte.
  const std::string prefix = "{\"id\":" + std::string(id) + ",";
  std::unique_lock lk(st_->mu);
  std::optional<std::string> found;
  // The predicate itself takes the answer out, so finding and erasing happen under one lock.
  // Messages passed over stay queued in order for nextMessage or another waitAnswer.
  st_->cv.wait_for(lk, limit, [&] {
    auto& q = st_->messages;
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (it->compare(0, prefix.size(), prefix) == 0) {
        found = std::move(*it);
        q.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<PeerEnd> FakeApp::waitEnd(std::chrono::nanoseconds limit) {
  std::unique_lock lk(st_->mu);
  std::optional<PeerEnd> end;
  // The current session is looked up afresh at each wake, so if a new connection replaces it
  // during the wait, it is the new one's end that counts. With no session yet, the wait goes on
  // until the limit.
  st_->cv.wait_for(lk, limit, [&] {
    if (!st_->current) return false;
    end = st_->ends[st_->current->index];
    return end.has_value();
  });
  return end;
}

bool FakeApp::send(std::string text, std::chrono::nanoseconds limit) {
  auto s = st_->cur();
  if (!s) return false;
  // Shared with the session, so the promise outlives this call if the wait gives up first.
  auto done = std::make_shared<std::promise<bool>>();
  s->write(std::move(text), false, done);
  return waitDone(done, limit);
}

bool FakeApp::sendBinary(std::string bytes) {
  auto s = st_->cur();
  if (!s) return false;
  auto done = std::make_shared<std::promise<bool>>();
  s->write(std::move(bytes), true, done);
  return waitDone(done);
}

bool FakeApp::sendWelcome() {
  std::string clinic;
  {
    // The clinic is copied so that mu is free during the blocking send; the accept loop needs mu
    // as well and would stall the server's thread.
    std::lock_guard lk(st_->mu);
    clinic = st_->opt.clinic;
  }
  return sendWelcome(clinic);
}

bool FakeApp::sendWelcome(std::string_view clinic) { return send(welcomeText(clinic)); }

bool FakeApp::closeWith(int code, std::string_view reason) {
  auto s = st_->cur();
  if (!s) return false;
  auto done = std::make_shared<std::promise<bool>>();
  s->close(code, std::string(reason), done);
  return waitDone(done);
}

bool FakeApp::vanish() {
  auto s = st_->cur();
  if (!s) return false;
  auto done = std::make_shared<std::promise<bool>>();
  s->drop(done);
  return waitDone(done);
}

}  // namespace velnor::test
