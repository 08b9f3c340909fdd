// The `link` command: links this computer to a clinic from a console, beside the installed service.
// It checks that the server is installed and that it runs with administrator rights, signs in
// (e-mail, hidden password, authenticator code, taking over from another computer), creates the
// link, writes config.json itself and then waits a little for the running service, whose
// configuration watcher notices the new link, to report that it is connected. Also pauseForEnter,
// which keeps a console window open until Enter is pressed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/logfile.h"
#include "config/config.h"
#include "platform/install.h"

namespace velnor::cli {

// Shows the prompt and returns the answer typed.
using promptReader = std::function<Result<std::string>(const std::string& prompt)>;

// What link and unlink check before anything else, and the configuration they then change: that
// the server is installed here (the data folder exists), that config.json can be read, and that
// this console may write into the data folder, which only administrators (and the service) may.
// A refusal names the file or folder and the system's words, and how to run it with more rights
// only when this process doesn't have them (`elevated`).
Result<Config> configToChange(const std::string& dataDir, bool elevated = platform::isElevated());

// The whole dialogue. `pollEvery` is the wait between the status polls after the save.
Error linkInteractive(const promptReader& readLine, Writer& out, const promptReader& readPassword,
                      const std::string& dataDir, int port, const std::string& serverOption,
                      std::chrono::nanoseconds pollEvery = std::chrono::seconds(1));

// The line reader over standard input: the prompt, then one line with white space removed at both
// ends. A read error only when nothing at all was read.
Result<std::string> readAnswer(Writer& out, const std::string& prompt);
// The password reader: hidden input at a console (followed by a line break), else one line with only
// its trailing line ending removed.
Result<std::string> readPassword(Writer& out, const std::string& prompt);

// "\nPress Enter to close." and waits for a line or the end of input.
void pauseForEnter();

}  // namespace velnor::cli
