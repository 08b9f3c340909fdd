#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/args.h"

int main(int argc, char** argv) { return velnor::cli::mainCode(velnor::platform::commandLineArgs(argc, argv)); }
