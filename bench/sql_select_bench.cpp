// SELECTs through the SQL statement, every result row read and digested, next to SQLite
// stepping the same SELECTs over the same rows: one-table live results over 10^5 and 10^6
// rows (an indexed range and an unindexed condition, each about a tenth of the rows), and
// canned results over 10^5 documents (a filter with a computed column, the documents'
// attachments, their users and products by LEFT and by INNER joins); canned results sorted
// in place over 10^5 and 10^6 rows (ORDER BY, GROUP BY, DISTINCT).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "join_pair.h"
#include "pair_bench.h"
#include "sql_group_pair.h"
#include "sql_pair.h"

namespace {

using namespace nwbench;

// Enough runs of each case that its fixed costs (a parse, an open, a filter) are not lost
// in the clock's noise on a small result.
constexpr int kRepeats = 100;
// The canned results write every row: a few runs are enough.
constexpr int kCannedRepeats = 3;

// Each case a measure of rows read per second, checked for agreement (and, where the cases
// want it, for live reading).
template <typename TCase>
void Report(benchmark::State& state, const std::vector<TCase>& cases, const TSqlRun& ours,
            const TSqlRun& theirs, int rows, int repeats, bool wantLive) {
    bool live = true;
    for (const TSqlResult& r : ours) live = live && r.Live;
    const bool agree = SameAnswer(ours, theirs) && (live || !wantLive);
    std::vector<TMeasure> measures;
    for (size_t i = 0; i < cases.size() && i < ours.size() && i < theirs.size(); ++i)
        measures.push_back(
            {cases[i].Name + " " + std::to_string(rows), "rows", cases[i].Name + " rows/s",
             double(ours[i].Rows) * repeats, ours[i].Seconds, theirs[i].Seconds,
             cases[i].EngineDoes,
             theirs[i].SqliteDoes.empty() ? cases[i].SqliteDoes : theirs[i].SqliteDoes});
    ReportMeasures(state, agree, measures);
    if (!agree) state.SkipWithError("the engine and SQLite disagree");
}

// Both sides over state.range(0) rows; an iteration's time is the engine side's.
template <typename TCase, typename FEngine, typename FSqlite>
void RunSqlPair(benchmark::State& state, FEngine&& engine, FSqlite&& sqlite,
                const std::vector<TCase>& cases, int repeats = kRepeats, bool wantLive = true,
                int rows = 0) {
    if (rows <= 0) rows = int(state.range(0));
    TSqlRun ours, theirs;
    RunBothSides(state, ours, theirs, TotalSeconds, engine, sqlite, rows, repeats);
    Report(state, cases, ours, theirs, rows, repeats, wantLive);
}

void BM_SqlSelectVersusSQLite(benchmark::State& state) {
    RunSqlPair(state, RunEngineSql, RunSqliteSql, MakeSqlCases(int(state.range(0))));
}

void BM_SqlJoinsVersusSQLite(benchmark::State& state) {
    // NW_BENCH_JOIN_DOCUMENTS sets a smaller count for profiling runs.
    const int docs = CountFromEnvironment("NW_BENCH_JOIN_DOCUMENTS", int(state.range(0)));
    RunSqlPair(state, RunEngineJoins, RunSqliteJoins, MakeJoinCases(docs), kCannedRepeats, false,
               docs);
}
BENCHMARK(BM_SqlJoinsVersusSQLite)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SqlDocumentListVersusSQLite(benchmark::State& state) {
    RunSqlPair(state, RunEngineDocList, RunSqliteDocList, MakeDocListCases());
}
BENCHMARK(BM_SqlDocumentListVersusSQLite)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SqlSelectVersusSQLite)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ORDER BY on an unindexed column, GROUP BY into 1,000 groups with five aggregates and a
// SELECT DISTINCT of one column: canned results sorted in place.
void BM_SqlGroupingVersusSQLite(benchmark::State& state) {
    // NW_BENCH_GROUP_ROWS sets a smaller count for profiling runs.
    const int rows = CountFromEnvironment("NW_BENCH_GROUP_ROWS", int(state.range(0)));
    RunSqlPair(state, RunEngineSqlGroups, RunSqliteSqlGroups, MakeSqlGroupCases(), kCannedRepeats,
               false, rows);
}
BENCHMARK(BM_SqlGroupingVersusSQLite)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
