/*
 * Times the two halves of error reporting: raising and catching an engine exception, and building
 * the message text from an error context stored beforehand.
 */
#include <benchmark/benchmark.h>

#include "engine_error.h"

namespace {

// The cost of one raise and catch, the engine's way of reporting every failure.
void BM_RaiseAndCatchEngineError(benchmark::State& state) {
    for (auto _ : state) {
        try {
            ostrim::RaiseEngineError(ostrim::OSTRIM_RECLOCKFAILED, {.TableName = "article"});
        } catch (const ostrim::EOSTRIMEngineError& e) {
            benchmark::DoNotOptimize(e.ErrorCode());
        }
    }
}
BENCHMARK(BM_RaiseAndCatchEngineError);

void BM_FormatEngineErrorMessage(benchmark::State& state) {
    // Stored once outside the loop, so that the loop times only the formatting from the kept
    // context.
    ostrim::StoreErrorContext(ostrim::OSTRIM_KEYVIOL, 0, 0, "", "", "", "article", "", "ByTitle",
                              "");
    for (auto _ : state) benchmark::DoNotOptimize(ostrim::GetEngineErrorMessage(9729));
}
BENCHMARK(BM_FormatEngineErrorMessage);

}  // namespace
