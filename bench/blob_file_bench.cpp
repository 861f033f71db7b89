// Writing and reading back 10,000 BLOB values of 5 to 50 KB through BLOB buffers and the
// block cache, next to SQLite storing and reading the same values as BLOBs in one
// transaction.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "blob_pair.h"
#include "pair_report.h"

namespace {

using namespace nwbench;

constexpr int kValues = 10000;

void BM_BlobFileVersusSQLite(benchmark::State& state) {
    const TBlobValues values(kValues);  // made before any clock starts
    const double mb = double(values.TotalBytes()) / 1e6;
    TBlobRun ours, theirs;
    for (auto _ : state) {
        TBenchFolder engineFolder, sqliteFolder;
        ours = RunEngineBlobs(engineFolder.Path, values);
        theirs = RunSqliteBlobs(sqliteFolder.Path, values);
        state.SetIterationTime(ours.WriteSeconds + ours.ReadSeconds);
    }
    const bool agree = SameAnswer(ours, theirs) && ours.Values == kValues;
    if (!agree) state.SkipWithError("the BLOB file and SQLite disagree");
    state.counters["write_MB_per_s"] = mb / ours.WriteSeconds;
    state.counters["read_MB_per_s"] = mb / ours.ReadSeconds;
    state.counters["sqlite_write_MB_per_s"] = mb / theirs.WriteSeconds;
    state.counters["sqlite_read_MB_per_s"] = mb / theirs.ReadSeconds;
    ReportPair({"BLOB write", "MB", mb / ours.WriteSeconds, mb / theirs.WriteSeconds, agree,
                "10,000 values of 5-50 KB saved through BLOB buffers, blocks and header "
                "flushed, no sync",
                "INSERT of the same BLOBs in one transaction, synchronous=OFF"});
    ReportPair({"BLOB read", "MB", mb / ours.ReadSeconds, mb / theirs.ReadSeconds, agree,
                "file reopened, every value loaded and every byte summed",
                "SELECT data ORDER BY id, every byte summed"});
}
BENCHMARK(BM_BlobFileVersusSQLite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
