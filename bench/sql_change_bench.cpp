// Data changes through the SQL statement over 10^5 rows: INSERT ... SELECT into an indexed
// table, UPDATE of every row (a computed value, then the indexed column) and DELETE through
// the indexed column, each in one transaction; next to SQLite running the same statements.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "pair_bench.h"
#include "sql_change_pair.h"

namespace {

using namespace nwbench;

void BM_SqlChangesVersusSQLite(benchmark::State& state) {
    // NW_BENCH_CHANGE_ROWS sets a smaller count for profiling runs.
    const int rows = CountFromEnvironment("NW_BENCH_CHANGE_ROWS", int(state.range(0)));
    TChangeRun ours, theirs;
    RunBothSides(
        state, ours, theirs,
        [](const TChangeRun& run) {
            double s = 0;
            for (const TChangeResult& r : run) s += r.Seconds;
            return s;
        },
        RunEngineChanges, RunSqliteChanges, rows);
    const std::vector<TChangeCase> cases = MakeChangeCases(rows);
    const bool agree = SameChanges(ours, theirs);
    std::vector<TMeasure> measures;
    for (size_t i = 0; i < cases.size() && i < ours.size() && i < theirs.size(); ++i)
        measures.push_back({cases[i].Name + " " + std::to_string(rows), "rows",
                            cases[i].Name + " rows/s", double(ours[i].Changed), ours[i].Seconds,
                            theirs[i].Seconds, cases[i].EngineDoes, cases[i].SqliteDoes});
    ReportMeasures(state, agree, measures);
    if (!agree) state.SkipWithError("the engine and SQLite disagree");
}

BENCHMARK(BM_SqlChangesVersusSQLite)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
