// Writing and reading back 10,000 BLOB values of 5 to 50 KB through BLOB buffers and the
// block cache, next to SQLite storing and reading the same values as BLOBs in one
// transaction.
#include "blob_pair.h"
#include "pair_bench.h"

namespace {

using namespace nwbench;

constexpr int kValues = 10000;

void BM_BlobFileVersusSQLite(benchmark::State& state) {
    const TBlobValues values(kValues);  // made before any clock starts
    const double mb = double(values.TotalBytes()) / 1e6;
    TBlobRun ours, theirs;
    RunBothSides(
        state, ours, theirs, [](const TBlobRun& run) { return run.WriteSeconds + run.ReadSeconds; },
        RunEngineBlobs, RunSqliteBlobs, values);
    const bool agree = SameAnswer(ours, theirs) && ours.Values == kValues;
    if (!agree) state.SkipWithError("the BLOB file and SQLite disagree");
    ReportMeasures(
        state, agree,
        {{"BLOB write", "MB", "write_MB_per_s", mb, ours.WriteSeconds, theirs.WriteSeconds,
          "10,000 values of 5-50 KB saved through BLOB buffers, blocks and header "
          "flushed, no sync",
          "INSERT of the same BLOBs in one transaction, synchronous=OFF"},
         {"BLOB read", "MB", "read_MB_per_s", mb, ours.ReadSeconds, theirs.ReadSeconds,
          "file reopened, every value loaded and every byte summed",
          "SELECT data ORDER BY id, every byte summed"}});
}
BENCHMARK(BM_BlobFileVersusSQLite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
