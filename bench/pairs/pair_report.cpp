/*
 * Gathers the results of the pairs under one lock and prints them as one table per kind of pair.
 * ReportPair files each result under its name, adding one rate per side, and PrintPairSummary
 * later reduces the rates to medians. Entries keep the order in which their names were first
 * reported.
 */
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
    // Starts true and is and-ed with each run, so one differing answer leaves the pair at NO.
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

// Sorts its own copy, so the rates stay in report order. An even count takes the mean of the
// middle two: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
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
    // The name alone is the key, so names have to differ between the two kinds as well.
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const TPairRuns& r) { return r.Last.Name == result.Name; });
    if (it == all.end()) it = all.insert(all.end(), TPairRuns{});
    it->EngineRates.push_back(result.EngineRate);
    it->SqliteRates.push_back(result.SqliteRate);
    it->Agree = it->Agree && result.Agree;
    // Comes last because the move empties the result the lines above still read.
    it->Last = std::move(result);
}

void PrintPairSummary(std::FILE* out) {
    // Held through both tables, so a concurrent report waits instead of growing the vector under
    // these loops.
    std::lock_guard lock(ResultsMutex());
    const auto& all = Results();
    const auto print = [&](TPairKind kind) {
        if (std::none_of(all.begin(), all.end(),
                         [&](const TPairRuns& r) { return r.Last.Kind == kind; }))
            return;
        const bool remote = kind == TPairKind::RemoteLocal;
        if (remote) {
            std::fprintf(out,
                         "\nThrough the server against a local session, the same work on both "
                         "sides (median of the runs; remote/local: how many times longer the "
                         "remote side took)\n");
        } else {
            std::fprintf(out,
                         "\nEngine against SQLite, the same work on both sides (median of the "
                         "runs; ratio above 1: the engine is faster)\n");
        }
        std::fprintf(out, "%-30s %14s %14s %12s %5s  %-5s %s\n", "pair",
                     remote ? "remote/s" : "engine/s", remote ? "local/s" : "sqlite/s",
                     remote ? "remote/local" : "ratio", "runs", "same", "unit");
        for (const TPairRuns& r : all) {
            if (r.Last.Kind != kind) continue;
            const double first = Median(r.EngineRates), second = Median(r.SqliteRates);
            // The division is turned round for remote pairs: 200 remote and 800 local per second
            // print 4.00, as do 800 for the engine and 200 for SQLite. A zero divisor prints 0.
            const double ratio =
                remote ? (first > 0 ? second / first : 0) : (second > 0 ? first / second : 0);
            std::fprintf(out, "%-30s %14.0f %14.0f %12.2f %5zu  %-5s %s\n", r.Last.Name.c_str(),
                         first, second, ratio, r.EngineRates.size(), r.Agree ? "yes" : "NO",
                         r.Last.Unit.c_str());
            std::fprintf(out, "    %s: %s\n", remote ? "remote" : "engine",
                         r.Last.EngineDoes.c_str());
            std::fprintf(out, "    %s: %s\n", remote ? "local" : "sqlite",
                         r.Last.SqliteDoes.c_str());
        }
    };
    print(TPairKind::EngineSqlite);
    print(TPairKind::RemoteLocal);
}

}  // namespace nwbench
