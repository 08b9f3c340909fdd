// The load tool's shared vocabulary: a workload is a fixed list of steps per logical connection,
// generated once, so the relay run and the in-process baselines execute exactly the same
// statements with the same parameters. Figures are what one run measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "relay/proto.h"

namespace velnor::load {

struct Null {};
using Param = std::variant<Null, std::int64_t, double, std::string>;

struct Step {
  enum Kind { Exec, Many, Commit } kind = Exec;
  std::string sql;
  std::vector<Param> p;
  std::vector<std::vector<Param>> ps;
  bool begin = false;
  std::string body;      // the request's JSON after its id: ,"op":...}
  relay::request req;    // the same request as the server reads it (ID filled in per call)
};

struct Workload {
  std::string name;
  int window = 1;  // requests in flight per logical connection over the relay
  std::vector<std::vector<Step>> conns;
  std::size_t rowsPerStep = 0;  // for W2/W3: rows per step, to print rows per second too
  std::size_t steps() const {
    std::size_t n = 0;
    for (const auto& c : conns) n += c.size();
    return n;
  }
};

struct Figures {
  std::size_t requests = 0;
  double seconds = 0;
  std::vector<double> latencyNs;
  std::size_t bytes = 0;   // answer bytes
  double cpu = 0;          // CPU seconds of the process that did the work
  double toolCpu = -1;     // relay runs: the load tool's own CPU seconds
  std::int64_t peakAbove = -1;      // relay runs: server's peak RSS minus its RSS before the run
  std::int64_t peak = -1;           // relay runs: server's peak RSS
  std::int64_t switches = -1;      // relay runs: the server threads' context switches
  std::size_t errors = 0;
  std::string firstError;
};

// Fills the step's body and req for the logical connection `conn`.
void finish(Step& s, const std::string& conn);

// The in-process baselines on the database file at `dbPath`: prepared once per thread, bound,
// stepped, every column read; `encode` also builds the answer bytes with runExec/runMany on a
// connection opened through the store like the server's own.
Figures runBaseline(const std::string& dataDir, const Workload& w, bool encode);

}  // namespace velnor::load
