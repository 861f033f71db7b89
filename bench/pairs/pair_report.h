// The tables printed after the benchmark run: each pair with both sides' rates, how many
// times faster the engine was (above 1: faster than SQLite), whether both sides gave the
// same answer, and one line per side on what it did. Pairs of the engine through the server
// against the engine on a local session have a table of their own, whose ratio is how many
// times longer the remote side took.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace nwbench {

enum class TPairKind { EngineSqlite, RemoteLocal };

struct TPairResult {
    std::string Name;
    std::string Unit;  // what the rates count, per second
    // The engine's and SQLite's; in a remote pair the remote and the local side's.
    double EngineRate = 0;
    double SqliteRate = 0;
    bool Agree = false;
    std::string EngineDoes;
    std::string SqliteDoes;
    TPairKind Kind = TPairKind::EngineSqlite;
};

// Keeps the result for the summary; a pair run again (repetitions) adds a run, and the
// summary shows the median rates. Pair benchmarks fix their iteration counts, so that
// every report is a measured run, never Google Benchmark's probe for a count. Both are
// internally locked.
void ReportPair(TPairResult result);
void PrintPairSummary(std::FILE* out);

inline double SecondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace nwbench
