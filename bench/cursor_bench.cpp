// A table cursor over a million rows of about 100 bytes with a unique index on Count: a
// full walk in index order, forwards and backwards, random exact finds and a walk in record order,
// each next to SQLite running the same reads through prepared statements in the same run.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "cursor_pair.h"
#include "pair_report.h"

namespace {

using namespace nwbench;

constexpr int kRows = 1000000;
constexpr int kLookups = 100000;

void BM_CursorVersusSQLite(benchmark::State& state) {
    const std::vector<int32_t> lookups = MakeCursorLookups(kRows, kLookups);
    TCursorRun ours, theirs;
    for (auto _ : state) {
        TBenchFolder engineFolder, sqliteFolder;
        ours = RunEngineCursor(engineFolder.Path, kRows, lookups);
        theirs = RunSqliteCursor(sqliteFolder.Path, kRows, lookups);
        state.SetIterationTime(ours.IndexWalkSeconds + ours.IndexWalkBackSeconds +
                               ours.LookupSeconds + ours.RecordWalkSeconds);
    }
    const bool agree = SameAnswer(ours, theirs) && ours.IndexWalkRows == kRows &&
                       ours.IndexWalkBackRows == kRows && ours.RecordWalkRows == kRows &&
                       ours.Found == kLookups;
    if (!agree) state.SkipWithError("the cursor and SQLite disagree");
    state.counters["index_walk_rec_per_s"] = kRows / ours.IndexWalkSeconds;
    state.counters["sqlite_index_walk_rec_per_s"] = kRows / theirs.IndexWalkSeconds;
    state.counters["index_walk_back_rec_per_s"] = kRows / ours.IndexWalkBackSeconds;
    state.counters["sqlite_index_walk_back_rec_per_s"] = kRows / theirs.IndexWalkBackSeconds;
    state.counters["find_per_s"] = kLookups / ours.LookupSeconds;
    state.counters["sqlite_find_per_s"] = kLookups / theirs.LookupSeconds;
    state.counters["record_walk_rec_per_s"] = kRows / ours.RecordWalkSeconds;
    state.counters["sqlite_record_walk_rec_per_s"] = kRows / theirs.RecordWalkSeconds;
    ReportPair({"cursor index walk", "rows", kRows / ours.IndexWalkSeconds,
                kRows / theirs.IndexWalkSeconds, agree,
                "First, then GetNextRecord until the end in the unique Count index's order, "
                "every record's bytes read",
                "SELECT * ORDER BY count over an index on count, every column read"});
    ReportPair({"cursor index walk back", "rows", kRows / ours.IndexWalkBackSeconds,
                kRows / theirs.IndexWalkBackSeconds, agree,
                "Last, then GetPriorRecord back to the beginning in the Count index's order, "
                "every record's bytes read",
                "SELECT * ORDER BY count DESC over the index on count, every column read"});
    ReportPair({"cursor find", "finds", kLookups / ours.LookupSeconds,
                kLookups / theirs.LookupSeconds, agree,
                "FindKey of a random Count from a record holding it, the record read",
                "SELECT * WHERE count = ? prepared once, reset per find, every column read"});
    ReportPair({"cursor record walk", "rows", kRows / ours.RecordWalkSeconds,
                kRows / theirs.RecordWalkSeconds, agree,
                "First, then GetNextRecord until the end in record order, every record's "
                "bytes read",
                "SELECT * in rowid order, every column read"});
}
BENCHMARK(BM_CursorVersusSQLite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
