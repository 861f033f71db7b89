#include <benchmark/benchmark.h>

#include "engine_system.h"

namespace {

// Drawn before every try of an index or BLOB read lock.
void BM_RandomLockSlot(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ostrim::RandomLockSlot());
}
BENCHMARK(BM_RandomLockSlot);
BENCHMARK(BM_RandomLockSlot)->Threads(4);

}  // namespace
