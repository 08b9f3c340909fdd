#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "page/template.h"
#include "platform/args.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  velnor::platform::prepareStdio();
  // The page's template is part of the program: a broken one stops it before anything runs.
  if (auto err = velnor::page::loadTemplate()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return velnor::cli::mainCode(velnor::platform::commandLineArgs(argc, argv));
}
