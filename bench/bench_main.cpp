// Google Benchmark's run, then the table of engine-against-SQLite pairs that ran.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "kb_pair.h"
#include "pair_report.h"

int main(int argc, char** argv) {
    // The knowledge-base pair starts this program again for a first page after opening.
    if (nwbench::IsKbOpenedPageRequest(argc, argv))
        return nwbench::RunKbOpenedPageRequest(argc, argv);
    // A machine-readable format keeps standard output to itself; the table goes to stderr.
    bool plainOutput = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 &&
            std::strcmp(argv[i] + 19, "console") != 0)
            plainOutput = false;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    nwbench::PrintPairSummary(plainOutput ? stdout : stderr);
    return 0;
}
