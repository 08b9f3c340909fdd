#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/console.h"
#include "platform/fs.h"

namespace velnor {
namespace {

// Writes to a file descriptor, whole and unbuffered.
class fdWriter : public Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace

Result<std::size_t> fdWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::errnoError(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

namespace platform {

void prepareStdio() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as those below it are open by now. Without O_CLOEXEC,
    // as for any standard stream.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

Writer& stdoutWriter() {
  static fdWriter w(STDOUT_FILENO);
  return w;
}

Writer& stderrWriter() {
  static fdWriter w(STDERR_FILENO);
  return w;
}

namespace {

std::mutex stdinMu;
std::string stdinBuf;  // read from standard input and not handed out yet

// The terminal's settings while echo is off, for restoring them from a signal handler.
struct termios savedTerm;
volatile sig_atomic_t echoIsOff = 0;
constexpr int kHiddenSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
struct sigaction previousActions[4];

void restoreEchoAndDie(int sig) {
  if (echoIsOff) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

stdinLine readStdinLine() {
  std::lock_guard lk(stdinMu);
  for (;;) {
    if (auto nl = stdinBuf.find('\n'); nl != std::string::npos) {
      stdinLine l{stdinBuf.substr(0, nl), Error()};
      stdinBuf.erase(0, nl + 1);
      return l;
    }
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stdinLine l{std::move(stdinBuf), n == 0 ? Error("EOF") : errnoError(errno, "read standard input")};
      stdinBuf.clear();
      return l;
    }
    stdinBuf.append(chunk, static_cast<std::size_t>(n));
  }
}

bool stdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

HiddenInput::HiddenInput() {
  struct termios t;
  if (!stdinIsConsole() || tcgetattr(STDIN_FILENO, &t) != 0) return;
  savedTerm = t;
  struct sigaction sa {};
  sa.sa_handler = restoreEchoAndDie;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kHiddenSignals); ++i) sigaction(kHiddenSignals[i], &sa, &previousActions[i]);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  echoIsOff = 1;
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  if (!active_) echoIsOff = 0;
}

HiddenInput::~HiddenInput() {
  if (!active_) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  echoIsOff = 0;
  for (std::size_t i = 0; i < std::size(kHiddenSignals); ++i) sigaction(kHiddenSignals[i], &previousActions[i], nullptr);
}

namespace {

// The console events, and SIGUSR2, with which the run wakes the waiting thread at its end.
sigset_t waitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR2}) sigaddset(&set, s);
  return set;
}

}  // namespace

// The signals are blocked in every thread (the mask is set before other threads start and is
// inherited) and taken by one thread with sigwait, whose only effect is to fire the cancellation.
struct ConsoleEvents::Impl {
  std::shared_ptr<StopSignal> cancel;
  std::thread waiter;
};

ConsoleEvents::ConsoleEvents(std::shared_ptr<StopSignal> cancel) : impl_(std::make_unique<Impl>()) {
  impl_->cancel = std::move(cancel);
  const sigset_t set = waitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  impl_->waiter = std::thread([impl = impl_.get(), set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2) return;
      impl->cancel->fire();  // the first event cancels; later ones are absorbed until the run ends
    }
  });
}

// The events stay blocked after the run: one arriving while the process ends is then ignored
// instead of killing it with a non-zero status.
ConsoleEvents::~ConsoleEvents() {
  pthread_kill(impl_->waiter.native_handle(), SIGUSR2);
  impl_->waiter.join();
}

}  // namespace platform
}  // namespace velnor
