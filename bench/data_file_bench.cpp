// Appending and reading back a million records of about 100 bytes through the record
// cache, next to SQLite storing and reading the same rows in one transaction; both sides
// read every column of every row.
#include "data_pair.h"
#include "pair_bench.h"

namespace {

using namespace nwbench;

constexpr int kRows = 1000000;

void BM_DataFileVersusSQLite(benchmark::State& state) {
    TDataRun ours, theirs;
    RunBothSides(
        state, ours, theirs,
        [](const TDataRun& run) { return run.AppendSeconds + run.ReadSeconds; }, RunEngineDataFile,
        RunSqliteDataFile, kRows);
    const bool agree = SameAnswer(ours, theirs) && ours.Rows == kRows;
    if (!agree) state.SkipWithError("the data file and SQLite disagree");
    ReportMeasures(
        state, agree,
        {{"data file append", "rows", "append_rec_per_s", kRows, ours.AppendSeconds,
          theirs.AppendSeconds,
          "records appended through the record cache, records, header and descriptors "
          "written, no sync",
          "INSERT of the same rows in one transaction, synchronous=OFF"},
         {"data file read", "rows", "read_rec_per_s", kRows, ours.ReadSeconds, theirs.ReadSeconds,
          "file reopened, every record fetched in order, every column read",
          "SELECT title, count, price, note ORDER BY id, every column read"}});
}
BENCHMARK(BM_DataFileVersusSQLite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
