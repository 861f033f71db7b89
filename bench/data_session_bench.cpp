#include <benchmark/benchmark.h>

#include <string>

#include "engine_startup.h"

namespace {

// Every open of an encrypted table looks its password up in the session's list.
void BM_HasPassword(benchmark::State& state) {
    ostrim::TDataSession session(false);
    for (int i = 0; i < state.range(0); ++i)
        session.AddPassword("table password " + std::to_string(i));
    const std::string last = "table password " + std::to_string(state.range(0) - 1);
    for (auto _ : state) benchmark::DoNotOptimize(session.HasPassword(last));
}
BENCHMARK(BM_HasPassword)->Arg(1)->Arg(8);

// The components fetch the current session on every use of a session component.
void BM_GetCurrentSession(benchmark::State& state) {
    ostrim::StartEngine();
    for (auto _ : state) benchmark::DoNotOptimize(ostrim::GetCurrentSession());
    ostrim::StopEngine();
}
BENCHMARK(BM_GetCurrentSession);

}  // namespace
