/*
 * Forks the program onto a new pseudo-terminal and keeps the terminal's other end in fd_, for
 * typing and for reading what is shown. Bytes reach screen_ through pump alone, so waitFor, wait
 * and screen call it to see anything new. The wait that reaps the child stores its code in
 * status_, after which the destructor neither kills nor reaps.
 */
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/exec_posix.h"
#include "support/pty.h"

extern char** environ;

namespace velnor::test {

PtyProcess::PtyProcess(const std::string& exe, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  const ExecArgs exec(exe, args, env);

  pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // The mask of blocked signals survives fork and exec, so without this the program would start
    // with whatever the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(exe.c_str(), exec.argv(), exec.envp());
    _exit(127);
  }
}

PtyProcess::~PtyProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (fd_ >= 0) close(fd_);
}

void PtyProcess::type(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void PtyProcess::pump(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return;
  char buf[4096];
  const ssize_t n = read(fd_, buf, sizeof buf);  // EIO once the child has closed the terminal
  if (n > 0) screen_.append(buf, static_cast<std::size_t>(n));
}

bool PtyProcess::waitFor(const std::string& text, std::chrono::milliseconds limit, std::size_t from) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (screen_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    pump(10);
  }
  return true;
}

std::optional<int> PtyProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    pump(10);
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // A death by signal is reported as shells do it: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
  }
  // Output written just before the exit can still sit in the terminal, so this reads on until a
  // read adds nothing, at most 50 times.
  for (int i = 0; i < 50; ++i) {
    const auto before = screen_.size();
    pump(0);
    if (screen_.size() == before) break;
  }
  return status_;
}

bool PtyProcess::echoes() const {
  struct termios t;
  return tcgetattr(fd_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

std::string PtyProcess::screen() {
  pump(0);
  return screen_;
}

}  // namespace velnor::test
