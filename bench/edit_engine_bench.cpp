// The engine's side of the editing workload alone, at a size of choice: rows appended into
// a table with a unique Count index and a Title index, then random modifies of both keys
// and random deletes, each found by its Count. Small enough to run under an instruction
// counter, where the pair with SQLite would spend most of its time on the other side.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "edit_pair.h"

namespace {

using namespace nwbench;

void BM_EngineEdits(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int edits = rows / 10;
    const TEditWork work = MakeEditWork(rows, edits, edits);
    TEditRun run;
    for (auto _ : state) {
        TBenchFolder folder;
        run = RunEngineEdits(folder.Path, work);
        state.SetIterationTime(run.InsertSeconds + run.ModifySeconds + run.DeleteSeconds);
    }
    if (run.Modified != edits || run.Deleted != edits || run.Rows != rows - edits)
        state.SkipWithError("the edits did not all take");
    state.counters["insert_per_s"] = rows / run.InsertSeconds;
    state.counters["modify_per_s"] = edits / run.ModifySeconds;
    state.counters["delete_per_s"] = edits / run.DeleteSeconds;
    state.counters["digest"] =
        static_cast<double>((run.RecordDigest ^ run.CountDigest ^ run.TitleDigest) >> 12);
}
BENCHMARK(BM_EngineEdits)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
