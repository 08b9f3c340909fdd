#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "page/template.h"

int main(int argc, char** argv) {
  // The page's template is part of the program: a broken one stops it before anything runs.
  if (auto err = velnor::page::loadTemplate()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velnor::cli::mainCode(args);
}
