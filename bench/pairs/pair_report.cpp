#include "pair_report.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace nwbench {

namespace {

std::mutex& ResultsMutex() {
    static std::mutex m;
    return m;
}

std::vector<TPairResult>& Results() {
    static std::vector<TPairResult> results;
    return results;
}

}  // namespace

void ReportPair(TPairResult result) {
    std::lock_guard lock(ResultsMutex());
    auto& all = Results();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const TPairResult& r) { return r.Name == result.Name; });
    if (it != all.end())
        *it = std::move(result);
    else
        all.push_back(std::move(result));
}

void PrintPairSummary(std::FILE* out) {
    std::lock_guard lock(ResultsMutex());
    const auto& all = Results();
    if (all.empty()) return;
    std::fprintf(out,
                 "\nEngine against SQLite, the same work on both sides (ratio above 1: "
                 "the engine is faster)\n");
    std::fprintf(out, "%-34s %14s %14s %8s  %-6s %s\n", "pair", "engine/s", "sqlite/s", "ratio",
                 "same", "unit");
    for (const TPairResult& r : all) {
        const double ratio = r.SqliteRate > 0 ? r.EngineRate / r.SqliteRate : 0;
        std::fprintf(out, "%-34s %14.0f %14.0f %8.2f  %-6s %s\n", r.Name.c_str(), r.EngineRate,
                     r.SqliteRate, ratio, r.Agree ? "yes" : "NO", r.Unit.c_str());
        std::fprintf(out, "    engine: %s\n", r.EngineDoes.c_str());
        std::fprintf(out, "    sqlite: %s\n", r.SqliteDoes.c_str());
    }
}

}  // namespace nwbench
