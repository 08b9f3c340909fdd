// Micro-benchmarks of the relay's wire: reading requests, decoding parameters, writing the exec
// answer of a large SELECT. The answer writer is measured beside the same SELECT stepped with the
// bare C API (every column read, nothing written), and the ratio of the two is printed at the end,
// because on a shared machine only figures measured in the same run compare.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "relay/exec.h"
#include "relay/proto.h"
#include "relay/values.h"
#include "sqlite/sqlite.h"

namespace velnor::relay {
namespace {

// One parameter of each common kind in turn.
void appendParam(std::string& out, int i) {
  switch (i % 5) {
    case 0: out += std::to_string(1000003LL * i); break;
    case 1: out += std::to_string(i) + ".25"; break;
    case 2: out += "\"patient " + std::to_string(i) + "\""; break;
    case 3: out += "\"said \\\"ouch\\\"\\nat caf\\u00e9\""; break;
    case 4: out += R"({"$b":"AAECAwQFBgcICQ=="})"; break;
  }
}

std::string execRequest(int params) {
  std::string m = R"j({"id":17,"op":"exec","c":"main","sql":"INSERT INTO visits VALUES (?)","begin":true,"p":[)j";
  for (int i = 0; i < params; ++i) {
    if (i) m += ',';
    appendParam(m, i);
  }
  return m + "]}";
}

std::string manyRequest(int lists) {
  std::string m = R"j({"id":18,"op":"many","c":"main","sql":"INSERT INTO visits VALUES (?, ?, ?, ?, ?)","ps":[)j";
  for (int k = 0; k < lists; ++k) {
    if (k) m += ',';
    m += '[';
    for (int i = 0; i < 5; ++i) {
      if (i) m += ',';
      appendParam(m, k * 5 + i);
    }
    m += ']';
  }
  return m + "]}";
}

void BM_ReadExecRequest1000Params(benchmark::State& state) {
  const std::string m = execRequest(1000);
  for (auto _ : state) {
    auto r = readRequest(m);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_ReadExecRequest1000Params);

void BM_ReadManyRequest10000Lists(benchmark::State& state) {
  const std::string m = manyRequest(10000);
  for (auto _ : state) {
    auto r = readRequest(m);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_ReadManyRequest10000Lists)->Unit(benchmark::kMillisecond);

void BM_DecodeParams1000(benchmark::State& state) {
  const auto r = readRequest(execRequest(1000));
  for (auto _ : state) {
    auto v = decodeParams(r->P.items());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DecodeParams1000);

// 100,000 rows of an integer, a real, a short text, a text with escapes and a small blob.
struct Rows {
  std::unique_ptr<sqlite::Conn> db;
  static constexpr const char* select = "SELECT i, f, s, e, b FROM rows";

  Rows() {
    auto c = sqlite::Conn::Open(":memory:");
    if (!c) throw std::runtime_error(c.error().text());
    db = std::move(c).value();
    for (const char* sql : {
             "CREATE TABLE rows(i INTEGER, f REAL, s TEXT, e TEXT, b BLOB)",
             "INSERT INTO rows WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
             "SELECT x * 7919, x / 8.0, 'name ' || x, 'line one' || char(10) || 'a \"quoted\" \\ path' || char(9) || x, "
             "CAST(printf('%012d', x) AS BLOB) FROM c"}) {
      if (auto err = db->Exec(sql)) throw std::runtime_error(err.text());
    }
  }
};

Rows& rows() {
  static Rows r;
  return r;
}

void BM_ExecAnswerSelect100kRows(benchmark::State& state) {
  auto& r = rows();
  request q;
  q.ID = "19";
  q.Op = "exec";
  q.SQL = Rows::select;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = runExec(*r.db, q);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ExecAnswerSelect100kRows)->Unit(benchmark::kMillisecond);

// The baseline: the same statement stepped through the C API, every column read as its own
// type, nothing written.
void BM_BareStepSelect100kRows(benchmark::State& state) {
  auto& r = rows();
  sqlite3* db = r.db->handle();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, Rows::select, -1, &st, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      return;
    }
    std::size_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < 5; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: sum += static_cast<std::size_t>(sqlite3_column_int64(st, i)); break;
          case SQLITE_FLOAT: sum += static_cast<std::size_t>(sqlite3_column_double(st, i)); break;
          case SQLITE_TEXT:
            benchmark::DoNotOptimize(sqlite3_column_text(st, i));
            sum += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
            break;
          case SQLITE_BLOB:
            benchmark::DoNotOptimize(sqlite3_column_blob(st, i));
            sum += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
            break;
          default: break;
        }
      }
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_BareStepSelect100kRows)->Unit(benchmark::kMillisecond);

// The console report, and at the end the ratio of answer writing to bare stepping.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // One figure per benchmark: the median when repetitions were asked for, else the one run.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !medians.count(run.run_name.function_name))) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
        if (median) medians.insert(run.run_name.function_name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto a = times.find("BM_ExecAnswerSelect100kRows");
    const auto b = times.find("BM_BareStepSelect100kRows");
    if (a != times.end() && b != times.end() && b->second > 0) {
      std::printf("ratio exec answer / bare stepping (100,000 rows, 5 columns): %.2f\n", a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace
}  // namespace velnor::relay

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velnor::relay::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
