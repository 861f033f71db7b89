#include "pair_report.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace nwbench {

namespace {

// A pair as reported so far: one rate per run (repetitions run a pair again).
struct TPairRuns {
    TPairResult Last;
    std::vector<double> EngineRates;
    std::vector<double> SqliteRates;
    bool Agree = true;
};

std::mutex& ResultsMutex() {
    static std::mutex m;
    return m;
}

std::vector<TPairRuns>& Results() {
    static std::vector<TPairRuns> results;
    return results;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

}  // namespace

void ReportPair(TPairResult result) {
    std::lock_guard lock(ResultsMutex());
    auto& all = Results();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const TPairRuns& r) { return r.Last.Name == result.Name; });
    if (it == all.end()) it = all.insert(all.end(), TPairRuns{});
    it->EngineRates.push_back(result.EngineRate);
    it->SqliteRates.push_back(result.SqliteRate);
    it->Agree = it->Agree && result.Agree;
    it->Last = std::move(result);
}

void PrintPairSummary(std::FILE* out) {
    std::lock_guard lock(ResultsMutex());
    const auto& all = Results();
    if (all.empty()) return;
    std::fprintf(out,
                 "\nEngine against SQLite, the same work on both sides (median of the runs; "
                 "ratio above 1: the engine is faster)\n");
    std::fprintf(out, "%-30s %14s %14s %8s %5s  %-5s %s\n", "pair", "engine/s", "sqlite/s", "ratio",
                 "runs", "same", "unit");
    for (const TPairRuns& r : all) {
        const double engine = Median(r.EngineRates), sqlite = Median(r.SqliteRates);
        std::fprintf(out, "%-30s %14.0f %14.0f %8.2f %5zu  %-5s %s\n", r.Last.Name.c_str(), engine,
                     sqlite, sqlite > 0 ? engine / sqlite : 0, r.EngineRates.size(),
                     r.Agree ? "yes" : "NO", r.Last.Unit.c_str());
        std::fprintf(out, "    engine: %s\n", r.Last.EngineDoes.c_str());
        std::fprintf(out, "    sqlite: %s\n", r.Last.SqliteDoes.c_str());
    }
}

}  // namespace nwbench
