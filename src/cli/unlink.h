// The `unlink` command: ends this computer's link to its clinic from a console, beside the installed
// service. Like `link` it is for administrators only. It asks y/N, then forgets the link in
// config.json as the web application's 4401 does (the records, their owner and the clinic's facts
// stay), noting that it was unlinked here, and waits a little for the running service, whose
// configuration watcher notices the change within 2 s, to let the link go. The web application
// isn't told: it sees this computer no longer connect.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/logfile.h"
#include "cli/link.h"

namespace velnor::cli {

// The whole dialogue. `pollEvery` is the wait between the status polls after the save.
Error unlinkInteractive(const promptReader& readLine, Writer& out, const std::string& dataDir, int port,
                        std::chrono::nanoseconds pollEvery = std::chrono::seconds(1));

}  // namespace velnor::cli
