// A table cursor over a million rows of about 100 bytes with a unique index on Count: a
// full walk in index order, forwards and backwards, random exact finds and a walk in record order,
// each next to SQLite running the same reads through prepared statements in the same run.
#include "cursor_pair.h"
#include "pair_bench.h"

namespace {

using namespace nwbench;

constexpr int kRows = 1000000;
constexpr int kLookups = 100000;

void BM_CursorVersusSQLite(benchmark::State& state) {
    const std::vector<int32_t> lookups = MakeCursorLookups(kRows, kLookups);
    TCursorRun ours, theirs;
    RunBothSides(
        state, ours, theirs,
        [](const TCursorRun& run) {
            return run.IndexWalkSeconds + run.IndexWalkBackSeconds + run.LookupSeconds +
                   run.RecordWalkSeconds;
        },
        RunEngineCursor, RunSqliteCursor, kRows, lookups);
    const bool agree = SameAnswer(ours, theirs) && ours.IndexWalkRows == kRows &&
                       ours.IndexWalkBackRows == kRows && ours.RecordWalkRows == kRows &&
                       ours.Found == kLookups;
    if (!agree) state.SkipWithError("the cursor and SQLite disagree");
    ReportMeasures(
        state, agree,
        {{"cursor index walk", "rows", "index_walk_rec_per_s", kRows, ours.IndexWalkSeconds,
          theirs.IndexWalkSeconds,
          "First, then GetNextRecord until the end in the unique Count index's order, "
          "every record's bytes read",
          "SELECT * ORDER BY count over an index on count, every column read"},
         {"cursor index walk back", "rows", "index_walk_back_rec_per_s", kRows,
          ours.IndexWalkBackSeconds, theirs.IndexWalkBackSeconds,
          "Last, then GetPriorRecord back to the beginning in the Count index's order, "
          "every record's bytes read",
          "SELECT * ORDER BY count DESC over the index on count, every column read"},
         {"cursor find", "finds", "find_per_s", kLookups, ours.LookupSeconds, theirs.LookupSeconds,
          "FindKey of a random Count from a record holding it, the record read",
          "SELECT * WHERE count = ? prepared once, reset per find, every column read"},
         {"cursor record walk", "rows", "record_walk_rec_per_s", kRows, ours.RecordWalkSeconds,
          theirs.RecordWalkSeconds,
          "First, then GetNextRecord until the end in record order, every record's bytes read",
          "SELECT * in rowid order, every column read"}});
}
BENCHMARK(BM_CursorVersusSQLite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
