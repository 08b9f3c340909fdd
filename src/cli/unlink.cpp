/*
 * Ends the link by saving a changed config.json, then polls the page to report whether the running
 * server has noticed. The save is what counts: whatever the polls show, the result is success.
 * Refusals and failed saves return before the first poll.
 */
#include "cli/unlink.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "base/text.h"
#include "config/config.h"
#include "net/io.h"
#include "page/status.h"

namespace velnor::cli {

Error unlinkInteractive(const promptReader& readLine, Writer& out, const std::string& dataDir, int port,
                        std::chrono::nanoseconds pollEvery) {
  auto cfg = configToChange(dataDir);
  if (!cfg) return cfg.error();
  if (!cfg->linked()) return Error("This computer isn't linked to a clinic.");
  const std::string clinic = cfg->ClinicName.empty() ? "its clinic" : cfg->ClinicName;

  auto answer = readLine(fmt::format("Unlink this computer from {}? Its records stay in {}. [y/N]: ", clinic, dataDir));
  // A failed read counts as no, as does an empty answer.
  if (!answer || !lowerASCII(*answer).starts_with("y")) return Error("Not unlinked.");

  // Read again: the running service may have saved a change (a new clinic name) meanwhile.
  auto again = loadConfig(dataDir);
  if (!again) return again.error();
  // Only the link's own members are cleared; ClinicID, DBClinicID and the rest are saved back as
  // just read.
  again->LinkToken.clear();
  again->Connect.clear();
  again->UnlinkedAt = nowUTC();
  again->UnlinkedBy = unlinkedBy::thisComputer;
  again->UnlinkedRecords = "kept";
  if (auto err = saveConfig(dataDir, *again)) return wrap(err, "The unlink couldn't be saved");
  (void)out.Write(fmt::format("\nUnlinked from {}. Its records stay in {}.\n", clinic, dataDir));

  auto io = std::make_shared<net::IoRuntime>(1);
  for (int poll = 1;; ++poll) {
    std::this_thread::sleep_for(pollEvery);
    auto status = page::fetchStatus(*io, port);
    // Silence is accepted for three polls; at the fourth, about 4 s by default, the service counts
    // as not running.
    if (!status && poll >= 4) {
      (void)out.Write("The Velnor Server service isn't running.\n");
      break;
    }
    // A server for another data folder doesn't count, even if it is unlinked.
    if (status && status->DataDir == dataDir && !status->Linked) {
      (void)out.Write("The Velnor Server here has let the link go.\n");
      break;
    }
    if (poll == 20) {
      (void)out.Write(fmt::format("The Velnor Server here still shows the link: see http://127.0.0.1:{} on this "
                                  "computer.\n", port));
      break;
    }
  }
  return {};
}

}  // namespace velnor::cli
