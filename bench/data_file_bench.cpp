// Appending and reading back a million records of about 100 bytes through the record
// cache, next to SQLite storing and reading the same rows in one transaction; both sides
// read every column of every row.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "data_pair.h"
#include "pair_report.h"

namespace {

using namespace nwbench;

constexpr int kRows = 1000000;

void BM_DataFileVersusSQLite(benchmark::State& state) {
    TDataRun ours, theirs;
    for (auto _ : state) {
        TBenchFolder engineFolder, sqliteFolder;
        ours = RunEngineDataFile(engineFolder.Path, kRows);
        theirs = RunSqliteDataFile(sqliteFolder.Path, kRows);
        state.SetIterationTime(ours.AppendSeconds + ours.ReadSeconds);
    }
    const bool agree = SameAnswer(ours, theirs) && ours.Rows == kRows;
    if (!agree) state.SkipWithError("the data file and SQLite disagree");
    state.counters["append_rec_per_s"] = kRows / ours.AppendSeconds;
    state.counters["read_rec_per_s"] = kRows / ours.ReadSeconds;
    state.counters["sqlite_append_rec_per_s"] = kRows / theirs.AppendSeconds;
    state.counters["sqlite_read_rec_per_s"] = kRows / theirs.ReadSeconds;
    ReportPair({"data file append", "rows", kRows / ours.AppendSeconds,
                kRows / theirs.AppendSeconds, agree,
                "records appended through the record cache, records, header and descriptors "
                "written, no sync",
                "INSERT of the same rows in one transaction, synchronous=OFF"});
    ReportPair({"data file read", "rows", kRows / ours.ReadSeconds, kRows / theirs.ReadSeconds,
                agree, "file reopened, every record fetched in order, every column read",
                "SELECT title, count, price, note ORDER BY id, every column read"});
}
BENCHMARK(BM_DataFileVersusSQLite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
