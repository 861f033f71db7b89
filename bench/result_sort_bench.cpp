// Sorting a million result records of about 100 bytes by a string and an integer, in
// memory and through run files, every sorted row read back; next to SQLite's ORDER BY over
// the same rows with every row stepped and read.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"
#include "pair_report.h"
#include "sort_pair.h"

namespace {

using namespace nwbench;

constexpr int kRows = 1000000;
// The in-memory pair's cache on both sides.
constexpr uint32_t kCacheBytes = 1u << 30;

const std::vector<TRow>& Rows() {
    static const std::vector<TRow> rows = MakeSortRows(kRows);
    return rows;
}

void Compare(benchmark::State& state, bool inMemory) {
    TSortRun ours, theirs;
    for (auto _ : state) {
        TBenchFolder engineFolder, sqliteFolder;
        ours = RunEngineSort(engineFolder.Path, Rows(), inMemory, kCacheBytes);
        theirs = RunSqliteSort(sqliteFolder.Path, Rows(), inMemory, kCacheBytes);
        state.SetIterationTime(ours.Seconds);
    }
    const bool agree = SameAnswer(ours, theirs) && (ours.RunFiles == 0) == inMemory;
    if (!agree) state.SkipWithError("the sort and SQLite disagree");
    state.counters["rec_per_s"] = kRows / ours.Seconds;
    state.counters["sqlite_rec_per_s"] = kRows / theirs.Seconds;
    state.counters["sort_only_rec_per_s"] = kRows / ours.SortSeconds;
    state.counters["run_files"] = ours.RunFiles;
    if (inMemory) {
        ReportPair({"sort in memory", "rows", kRows / ours.Seconds, kRows / theirs.Seconds, agree,
                    "result table held in a 1 GiB record cache sorted by Title, Count in "
                    "memory, every row read back",
                    "ORDER BY title, count, every column of every row read; cache_size 1 GiB, "
                    "temp_store=MEMORY"});
    } else {
        ReportPair({"sort through run files", "rows", kRows / ours.Seconds, kRows / theirs.Seconds,
                    agree,
                    "result table on disk, default record cache, sorted by Title, Count "
                    "through run files, every row read back",
                    "ORDER BY title, count, every column of every row read; default cache and "
                    "temp store"});
    }
}

void BM_ResultSortInMemoryVersusSQLite(benchmark::State& state) {
    Compare(state, true);
}
BENCHMARK(BM_ResultSortInMemoryVersusSQLite)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ResultSortRunFilesVersusSQLite(benchmark::State& state) {
    Compare(state, false);
}
BENCHMARK(BM_ResultSortRunFilesVersusSQLite)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
