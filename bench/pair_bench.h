// What the pair benchmarks share: each side's work in a fresh folder of its own in every
// iteration, and each measure reported twice, as a counter of each side and as a pair in
// the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "pair_report.h"

namespace nwbench {

// The iterations of a pair (RunPair): an iteration's time is what timed says of the engine
// side's run.
template <typename TRun, typename FTimed, typename FEngine, typename FOther, typename... TArgs>
void RunBothSides(benchmark::State& state, TRun& engine, TRun& other, FTimed&& timed,
                  FEngine&& runEngine, FOther&& runOther, const TArgs&... args) {
    for (auto _ : state) {
        std::tie(engine, other) = RunPair(runEngine, runOther, args...);
        state.SetIterationTime(timed(engine));
    }
}

// One measure of a pair: as much work on each side, in each side's seconds.
struct TMeasure {
    std::string Name;
    std::string Unit;
    // The engine side's counter; the other side's has "sqlite_" (or, in a remote pair,
    // "local_") in front.
    std::string Counter;
    double Work = 0;
    double EngineSeconds = 0;
    double OtherSeconds = 0;
    std::string EngineDoes;
    std::string OtherDoes;
};

// Each measure's rates as the counters of both sides and as a pair of the summary.
inline void ReportMeasures(benchmark::State& state, bool agree,
                           const std::vector<TMeasure>& measures,
                           TPairKind kind = TPairKind::EngineSqlite) {
    const std::string other = kind == TPairKind::RemoteLocal ? "local_" : "sqlite_";
    for (const TMeasure& m : measures) {
        const double engineRate = m.Work / m.EngineSeconds;
        const double otherRate = m.Work / m.OtherSeconds;
        state.counters[m.Counter] = engineRate;
        state.counters[other + m.Counter] = otherRate;
        ReportPair({m.Name, m.Unit, engineRate, otherRate, agree, m.EngineDoes, m.OtherDoes, kind});
    }
}

}  // namespace nwbench
