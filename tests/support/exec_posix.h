// The argument and environment arrays a POSIX child process is started with: this process's
// environment with the caller's variables put in place of any of the same name. The arrays point
// into the object's own strings, so it can be neither copied nor moved.
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace velnor::test {

class ExecArgs {
 public:
  ExecArgs(const std::string& exe, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
      envText_.push_back(kv);
    }
    for (const auto& [k, v] : env) envText_.push_back(k + "=" + v);
    argv_.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);
    for (auto& e : envText_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> envText_;
  std::vector<char*> argv_, envp_;
};

}  // namespace velnor::test
