// Editing through a table cursor: a million rows of about 100 bytes appended into a table
// with a unique integer index and a string index, a hundred thousand random modifies of
// both keys and as many random deletes; and ten thousand BLOB values of 5 to 50 KB posted
// and read back through the cursor. Each next to SQLite doing the same in the same run.
#include "edit_pair.h"
#include "pair_bench.h"

namespace {

using namespace nwbench;

// These sizes set both the work and the expected result: 1,000,000 rows less 100,000 deletes leave
// 900,000, and the modifies change keys without changing the row count.
constexpr int kRows = 1000000;
constexpr int kModifies = 100000;
constexpr int kDeletes = 100000;
constexpr int kBlobs = 10000;

void BM_EditingVersusSQLite(benchmark::State& state) {
    // The work is made once, ahead of both sides, so the engine and SQLite get the same rows,
    // modifies and deletes, and making it counts in neither side's phase times.
    const TEditWork work = MakeEditWork(kRows, kModifies, kDeletes);
    TEditRun ours, theirs;
    RunBothSides(
        state, ours, theirs,
        [](const TEditRun& run) {
            // One figure for the whole run; the run keeps its three phases apart for the report
            // below.
            return run.InsertSeconds + run.ModifySeconds + run.DeleteSeconds;
        },
        RunEngineEdits, RunSqliteEdits, work);
    // Equal answers alone would also pass two sides that both missed edits, so the cursor's own
    // counts are checked against the work asked for.
    const bool agree = SameAnswer(ours, theirs) && ours.Modified == kModifies &&
                       ours.Deleted == kDeletes && ours.Rows == kRows - kDeletes;
    if (!agree) state.SkipWithError("the cursor and SQLite disagree");
    // Called on disagreement too, with the flag passed on. Each entry pairs an operation count
    // with both sides' seconds for that phase; the two texts state each side's conditions, so they
    // have to change along with the run functions.
    ReportMeasures(state, agree,
                   {{"cursor insert", "records", "insert_per_s", kRows, ours.InsertSeconds,
                     theirs.InsertSeconds,
                     "InitRecord and AppendRecord of rows of 97 bytes, unique Count and Title "
                     "indexes kept, table opened exclusively as for a bulk load, caches of "
                     "SQLite's default 2000 KiB in all, file pages moved again and again go "
                     "through a shared mapping",
                     "INSERT prepared once, unique count and title indexes, after BEGIN, default "
                     "cache"},
                    {"cursor modify", "records", "modify_per_s", kModifies, ours.ModifySeconds,
                     theirs.ModifySeconds,
                     "FindKey of a random Count, GetCurrentRecord with the lock, ModifyRecord of "
                     "Title and Count",
                     "UPDATE t SET title = ?, count = ? WHERE count = ? prepared once"},
                    {"cursor delete", "records", "delete_per_s", kDeletes, ours.DeleteSeconds,
                     theirs.DeleteSeconds,
                     "FindKey of a random Count and DeleteRecord, then every change written "
                     "out and each file synced, as a commit does",
                     "DELETE WHERE count = ? prepared once, then COMMIT with the default journal "
                     "and sync"}});
}
// A single iteration is the complete workload, so the library must not repeat it to fill its
// minimum time. Manual time reports the time handed over, not the wall clock around both sides.
BENCHMARK(BM_EditingVersusSQLite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CursorBlobsVersusSQLite(benchmark::State& state) {
    // Built before either side runs, so making the bytes stays out of the timing and both sides
    // store the same values.
    const TBlobValues values(kBlobs);
    TCursorBlobRun ours, theirs;
    RunBothSides(
        state, ours, theirs,
        [](const TCursorBlobRun& run) { return run.WriteSeconds + run.ReadSeconds; },
        RunEngineCursorBlobs, RunSqliteCursorBlobs, values);
    const bool agree = SameAnswer(ours, theirs) && ours.Values == kBlobs;
    if (!agree) state.SkipWithError("the cursor and SQLite disagree");
    ReportMeasures(state, agree,
                   {{"cursor BLOB write", "values", "blob_write_per_s", kBlobs, ours.WriteSeconds,
                     theirs.WriteSeconds,
                     "OpenBlob, PutBlob of 5-50 KB, AppendRecord, FreeBlob on an exclusive "
                     "cursor, then every change written out and each file synced",
                     "INSERT of a bound BLOB after BEGIN, then COMMIT with the default journal and "
                     "sync"},
                    {"cursor BLOB read", "values", "blob_read_per_s", kBlobs, ours.ReadSeconds,
                     theirs.ReadSeconds,
                     "GetNextRecord in record order, OpenBlob, GetBlobSize, GetBlob of the whole "
                     "value, FreeBlob",
                     "SELECT id, data ORDER BY id, every value's bytes read"}});
}
BENCHMARK(BM_CursorBlobsVersusSQLite)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
