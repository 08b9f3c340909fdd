/*
 * Runs the child with fork and execve, its standard streams joined to pipes. Output is collected
 * only when pump() runs, which wait() does between its checks for the exit. The exit status is
 * reaped once and kept in status_, which then guards against signalling or reaping the pid again.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/exec_posix.h"
#include "support/process.h"

extern char** environ;

namespace velnor::test {

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& stdinText, OpenFiles openFiles) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Built before the fork, so the child needn't allocate memory between fork and execve.
  const ExecArgs exec(exe, args, env);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives execve, so it is cleared for the child to receive the test's
    // signals.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (openFiles.soft > 0 || openFiles.hard > 0) {
      const rlimit lim{static_cast<rlim_t>(openFiles.soft), static_cast<rlim_t>(openFiles.hard)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
    }
    execve(exe.c_str(), exec.argv(), exec.envp());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (!stdinText.empty()) {
    (void)!write(inPipe[1], stdinText.data(), stdinText.size());
  }
  // Gives the child end of input after the text, or at once when there is none.
  close(inPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Process::pump(int waitMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, waitMs) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Emptying the pipes here keeps a child with much output from blocking on a full pipe and
    // never exiting.
    pump(10);
  }
  drain();
  return status_;
}

void Process::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

void Process::closeOut() {
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;  // poll skips it
}

}  // namespace velnor::test
