// Set-shaped SELECTs through the SQL statement over 10^5 and 10^6 rows: an ORDER BY on an
// unindexed column, a GROUP BY into 1,000 groups with five aggregates and a SELECT
// DISTINCT of one column, every result row read and digested; next to SQLite stepping the
// same statements over the same rows.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "pair_bench.h"
#include "sql_group_pair.h"

namespace {

using namespace nwbench;

constexpr int kRepeats = 3;

void BM_SqlGroupingVersusSQLite(benchmark::State& state) {
    const int rows = int(state.range(0));
    TSqlRun ours, theirs;
    RunBothSides(state, ours, theirs, TotalSeconds, RunEngineSqlGroups, RunSqliteSqlGroups, rows,
                 kRepeats);
    const std::vector<TSqlGroupCase> cases = MakeSqlGroupCases();
    const bool agree = SameAnswer(ours, theirs);
    std::vector<TMeasure> measures;
    for (size_t i = 0; i < cases.size() && i < ours.size() && i < theirs.size(); ++i)
        measures.push_back({cases[i].Name + " " + std::to_string(rows), "source rows",
                            cases[i].Name + " rows/s", double(rows) * kRepeats, ours[i].Seconds,
                            theirs[i].Seconds, cases[i].EngineDoes, cases[i].SqliteDoes});
    ReportMeasures(state, agree, measures);
    if (!agree) state.SkipWithError("the engine and SQLite disagree");
}
BENCHMARK(BM_SqlGroupingVersusSQLite)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
