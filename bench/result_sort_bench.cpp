// Sorting a million result records of about 100 bytes by a string and an integer, in
// memory and through run files, every sorted row read back; next to SQLite's ORDER BY over
// the same rows with every row stepped and read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "pair_report.h"
#include "sort_pair.h"

namespace {

using namespace nwbench;

constexpr int kRows = 1000000;
// The in-memory pair's cache on both sides.
constexpr uint32_t kCacheBytes = 1u << 30;
// The run-file pair: the memory the engine's sort gives its runs by default, SQLite's cache.
constexpr uint32_t kRunBytes = 4u << 20;

const std::vector<TRow>& Rows(int count) {
    static std::vector<TRow> rows;
    if (rows.size() != size_t(count)) rows = MakeSortRows(count);
    return rows;
}

void Compare(benchmark::State& state, bool inMemory) {
    const int rows = int(state.range(0));
    TSortRun ours, theirs;
    for (auto _ : state) {
        TBenchFolder engineFolder, sqliteFolder;
        ours = RunEngineSort(engineFolder.Path, Rows(rows), inMemory, kCacheBytes);
        theirs = RunSqliteSort(sqliteFolder.Path, Rows(rows), inMemory,
                               inMemory ? kCacheBytes : kRunBytes);
        state.SetIterationTime(ours.Seconds);
    }
    const bool agree = SameAnswer(ours, theirs) && (ours.RunFiles == 0) == inMemory;
    if (!agree) state.SkipWithError("the sort and SQLite disagree");
    state.counters["rec_per_s"] = rows / ours.Seconds;
    state.counters["sqlite_rec_per_s"] = rows / theirs.Seconds;
    state.counters["sort_only_rec_per_s"] = rows / ours.SortSeconds;
    state.counters["run_files"] = ours.RunFiles;
    if (inMemory) {
        ReportPair({"sort in memory", "rows", rows / ours.Seconds, rows / theirs.Seconds, agree,
                    "result table held unwritten in a 1 GiB record cache, as a result "
                    "that fits the cache is built; sorted by Title, Count in memory, which "
                    "writes the rows to its file for the first time and keeps them cached; "
                    "every row read back",
                    "ORDER BY title, count, every column of every row read; cache_size 1 GiB, "
                    "temp_store=MEMORY"});
    } else {
        ReportPair({rows == kRows ? "sort through run files" : "sort through run files, 10^7",
                    "rows", rows / ours.Seconds, rows / theirs.Seconds, agree,
                    "result table written to its file before the timer, as the cache "
                    "evicts a larger result while it is built; default record cache; sorted "
                    "by Title, Count through run files; every row read back",
                    "ORDER BY title, count, every column of every row read; cache_size 4 MiB "
                    "(the engine's run budget), default temp store"});
    }
}

void BM_ResultSortInMemoryVersusSQLite(benchmark::State& state) {
    Compare(state, true);
}
BENCHMARK(BM_ResultSortInMemoryVersusSQLite)
    ->Arg(kRows)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ResultSortRunFilesVersusSQLite(benchmark::State& state) {
    Compare(state, false);
}
BENCHMARK(BM_ResultSortRunFilesVersusSQLite)
    ->Arg(kRows)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Ten million rows through run files take a while and about 2 GB: opt-in.
const bool kLargeSorts = [] {
    const char* large = std::getenv("NW_BENCH_LARGE");
    if (large && *large && *large != '0')
        BENCHMARK(BM_ResultSortRunFilesVersusSQLite)
            ->Arg(10 * kRows)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
