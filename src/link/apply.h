// Applying a link to the configuration, and what linking needs of the running server.
//
// applyLink turns the link endpoint's answer into configuration and decides the fate of records.db:
// it stays when it belongs to the clinic being linked or to no known clinic, and is moved aside into
// the `previous` folder when it belongs to another one. It saves nothing; the console's link command
// saves the file itself and leaves the connector to the running server's configuration watcher.
// Records moved aside stay under a pending name until the link is saved and settleMove completes
// the move (or undoes it when the save failed), so that a crash in between loses nothing.
// linkWith is the running server's version: refuse while linked (unless asked to replace the
// link, from the page's "Link to another clinic"), apply and save under the configuration lock,
// settle the move, log, make a fresh database, and switch the connector to the new link.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/error.h"
#include "base/stop.h"
#include "store/store.h"

namespace velnor::net {
class IoRuntime;
}

namespace velnor::link {

using namespace std::chrono_literals;

// What linking in a running server needs of it. Every member must be set.
struct linkEnv {
  std::function<Config()> config;  // a copy of the configuration
  // The sentence for a config.json that can't be read (which is then never written over, only set
  // aside by a link made while nothing is linked in memory); empty when it can.
  std::function<std::string()> configProblem;
  // For a link made while config.json can't be read (and nothing in memory is linked): keeps that
  // file beside, as config.json.unreadable, so that the link can be saved, and takes records.db's
  // owner for unknown, so that the records kept here are moved aside rather than joined to the new
  // clinic's. Does nothing while the file can be read. Its error is a sentence for the person.
  std::function<Error()> setAsideConfig;
  // Changes the configuration under its lock and saves it; the save's error is returned.
  std::function<Error(const std::function<void(Config&)>&)> updateConfig;
  store::Store* store = nullptr;
  std::function<void()> syncConnector;                 // starts, replaces or stops the connector
  std::function<void(std::function<void()>)> goBG;     // a task counted in the server's background wait group
  std::function<void(const std::string&)> log;         // one log line
  std::function<std::shared_ptr<net::IoRuntime>()> io;  // the network threads
  std::shared_ptr<StopSignal> stop;                    // the server's stop: cuts the sign-in's expiry short
  std::string computer;       // this computer's name, sent with a link request
  std::string serverFlag;     // the command line's web application address; empty when not given
  std::string defaultServer;  // the address when neither the command line nor the configuration names one
  std::chrono::nanoseconds expiry = 10min;        // a waiting sign-in step is forgotten after this
  std::chrono::nanoseconds requestLimit = 30s;    // one request to the web application
};

// Applies the link to `cfg` in place; returns where records.db is moved, or "" when it stays.
// The move is left pending (store::Store::moveAside) until settleMove, after `cfg` is saved; a
// move an earlier attempt left pending is settled first. On failure `cfg` is unchanged and
// records.db is where it was.
Result<std::string> applyLink(store::Store& st, Config& cfg, const std::string& server, const std::string& linkToken,
                              const std::string& connect, const boost::json::value& clinicID,
                              const std::string& clinicName);

// Completes or undoes a pending move of records.db as `saved`, what config.json holds now, says:
// undone while records.db is still the records' clinic's (the link that made the move necessary
// wasn't saved), completed otherwise. Returns the completed moves' paths. Start-up calls it too,
// for a link that a crash cut short.
Result<std::vector<std::string>> settleMove(store::Store& st, const Config& saved);

// Links the running server; the error's text is a sentence for the person linking. With
// `replaceLink` a computer that is linked already takes the new link in place of its own.
Error linkWith(const linkEnv& env, const std::string& server, const std::string& linkToken, const std::string& connect,
               const boost::json::value& clinicID, const std::string& clinicName, bool replaceLink = false);

}  // namespace velnor::link
