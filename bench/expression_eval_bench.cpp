// Filters evaluated over a hundred thousand records fetched from a data file, next to
// SQLite's SELECT count(*) ... WHERE over the same rows; both sides hold every row in cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_support.h"
#include "filter_pair.h"
#include "pair_report.h"

namespace {

using namespace nwbench;

constexpr int kRows = 100000;
// 64 MiB (67,108,864 bytes) for each side; a cache too small for the 100,000 rows would bring file
// reads into the comparison.
constexpr uint32_t kCacheBytes = 64u << 20;

// Members are built in the order they stand: the folders and rows must exist before the tables
// filled from them, and at the end the tables go before the folders that hold their files.
struct TTables {
    TBenchFolder EngineFolder, SqliteFolder;
    std::vector<TFilterRow> Rows = MakeFilterRows(kRows);
    TEngineFilterTable Engine{EngineFolder.Path, Rows, kCacheBytes};
    TSqliteFilterTable Sqlite{SqliteFolder.Path, Rows, kCacheBytes};
};

TTables& Tables() {
    // Built at the first call and shared by both benchmarks, so the rows are loaded into each side
    // just once per process.
    static TTables tables;
    return tables;
}

void BM_FilterVersusSQLite(benchmark::State& state) {
    const TFilterCase& c = kFilterCases[state.range(0)];
    state.SetLabel(c.Text);
    TTables& t = Tables();
    ostrim::ExpressionTree filter = t.Engine.Prepare(c.Text);
    TSqliteStatement count(t.Sqlite.Db(), TSqliteFilterTable::CountSql(c.Text));
    // A first pass of each warms the caches and gives the answers to compare.
    const int64_t hits = t.Engine.CountHits(*filter);
    bool agree = hits == count.QueryInt64();
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Every pass is checked against the first count, which also keeps its result in use.
        agree &= t.Engine.CountHits(*filter) == hits;
        const double seconds = SecondsSince(start);
        ours += seconds;
        start = std::chrono::steady_clock::now();
        agree &= count.QueryInt64() == hits;
        theirs += SecondsSince(start);
        // Only the engine's time goes to the library; SQLite's is summed in theirs and shows up in
        // the counters and the pair report.
        state.SetIterationTime(seconds);
    }
    if (!agree) state.SkipWithError("the filter and SQLite disagree");
    // Rows times passes: 100,000 rows over 20 iterations make 2,000,000 records, so a total of 0.1
    // s would give 20 million records per second.
    const double n = double(kRows) * double(state.iterations());
    state.counters["hits"] = double(hits);
    state.counters["rec_per_s"] = n / ours;
    state.counters["sqlite_rec_per_s"] = n / theirs;
    ReportPair({c.Name, "records", n / ours, n / theirs, agree,
                std::string("parsed, checked, prepared \"") + c.Text +
                    "\"; compiled once to a filter plan, run over every record fetched from the "
                    "data file, columns read in place",
                "SELECT count(*) FROM t WHERE " + std::string(c.Text) +
                    "; prepared once, table in cache"});
}
// DenseRange includes both ends, hence the size less one; each argument is an index into
// kFilterCases.
BENCHMARK(BM_FilterVersusSQLite)
    ->DenseRange(0, int(std::size(kFilterCases)) - 1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Compiling a filter: the engine parses, checks with its columns bound and prepares; SQLite's
// prepare resolves names and generates code. Both over the same table.
void BM_ParseCheckPrepareVersusSQLite(benchmark::State& state) {
    TTables& t = Tables();
    const std::string sql = TSqliteFilterTable::CountSql(kParseFilter);
    bool agree;
    {
        // One untimed run checks that both compiled forms count the same number of rows; the timed
        // loop below compiles but runs neither.
        ostrim::ExpressionTree filter = t.Engine.Prepare(kParseFilter);
        TSqliteStatement count(t.Sqlite.Db(), sql);
        agree = t.Engine.CountHits(*filter) == count.QueryInt64();
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            // The inner scope ends before the clock is read, so freeing the tree is timed, as
            // finalizing the statement is on SQLite's side.
            ostrim::ExpressionTree filter = t.Engine.Prepare(kParseFilter);
            benchmark::DoNotOptimize(filter.Get());
        }
        const double seconds = SecondsSince(start);
        ours += seconds;
        start = std::chrono::steady_clock::now();
        {
            TSqliteStatement count(t.Sqlite.Db(), sql);
            benchmark::DoNotOptimize(count.Get());
        }
        theirs += SecondsSince(start);
        state.SetIterationTime(seconds);
    }
    if (!agree) state.SkipWithError("the compiled filters disagree");
    const double n = double(state.iterations());
    state.counters["parse_per_s"] = n / ours;
    state.counters["sqlite_prepare_per_s"] = n / theirs;
    ReportPair({"parse, check and prepare", "filters", n / ours, n / theirs, agree,
                std::string("parse, type check with column binding, prepare of \"") + kParseFilter +
                    "\" (tree freed)",
                "sqlite3_prepare_v2 of SELECT count(*) ... WHERE the same text: names resolved, "
                "code generated (statement finalized)"});
}
BENCHMARK(BM_ParseCheckPrepareVersusSQLite)
    ->Iterations(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
