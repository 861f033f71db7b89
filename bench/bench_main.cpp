// Google Benchmark's run, then the table of engine-against-SQLite pairs that ran.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "pair_report.h"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    nwbench::PrintPairSummary(stdout);
    return 0;
}
