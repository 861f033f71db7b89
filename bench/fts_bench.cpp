// Full-text search over 100,000 documents of about 2 KB (words of a Zipf-distributed
// vocabulary of 50,000): one-word, two-word and prefix searches and an indexed range,
// counted through a cursor filter the optimiser answers from the indexes, next to SQLite's
// full-text MATCH and an indexed WHERE over the same documents, in the same run. Each side
// loads its documents once; the load times are printed, not measured as a pair.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fts_pair.h"
#include "pair_report.h"

namespace {

using namespace nwbench;

constexpr int kDefaultDocuments = 100000;
constexpr size_t kDocumentBytes = 2000;
constexpr int kVocabulary = 50000;
constexpr int kRepeats = 100;

void BM_FullTextVersusSQLite(benchmark::State& state) {
    // NW_BENCH_FTS_DOCUMENTS sets a smaller count for profiling runs.
    const int documents = CountFromEnvironment("NW_BENCH_FTS_DOCUMENTS", kDefaultDocuments);
    const TFtsVocabulary words(kVocabulary);
    const std::vector<TFtsSearch> searches = MakeFtsSearches(words, documents);
    TBenchFolder engineFolder, sqliteFolder;
    TEngineFts ours(engineFolder.Path, words, documents, kDocumentBytes);
    TSqliteFts theirs(sqliteFolder.Path, words, documents, kDocumentBytes);
    std::printf(
        "fts load of %d documents: engine %.1f s (%.1f s of processor time), SQLite %s "
        "%.1f s\n",
        documents, ours.LoadSeconds(), ours.LoadCpuSeconds(), theirs.Module().c_str(),
        theirs.LoadSeconds());
    bool agreeAll = true;
    double measured = 0;
    for (auto _ : state) {
        for (const TFtsSearch& search : searches) {
            int64_t ourCount = 0, theirCount = 0;
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kRepeats; ++i) ourCount = ours.Count(search);
            const double ourSeconds = SecondsSince(start);
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kRepeats; ++i) theirCount = theirs.Count(search);
            const double theirSeconds = SecondsSince(start);
            measured += ourSeconds;
            // A count of 0 or of every document would agree whatever either side did.
            const bool agree = ourCount == theirCount && ourCount > 0 && ourCount < documents &&
                               ours.AnsweredByIndex(search);
            agreeAll = agreeAll && agree;
            std::printf("%s: %lld documents, engine %.2f ms, SQLite %.2f ms\n", search.Name.c_str(),
                        static_cast<long long>(ourCount), 1000 * ourSeconds / kRepeats,
                        1000 * theirSeconds / kRepeats);
            state.counters[search.Name + " ms"] = 1000 * ourSeconds / kRepeats;
            const bool text = !search.SqliteMatch.empty();
            ReportPair({search.Name, "counts", kRepeats / ourSeconds, kRepeats / theirSeconds,
                        agree,
                        "cursor filter " + search.EngineFilter +
                            (text ? " added, activated and counted: the optimiser ands the "
                                    "words' record sets from the full-text index"
                                  : " added, activated and counted: a key range of ByNumber"),
                        text ? "SELECT count(*) FROM docs WHERE docs MATCH '" + search.SqliteMatch +
                                   "' on an " + theirs.Module() + " table"
                             : "SELECT count(*) FROM nums WHERE num BETWEEN ? AND ? over an "
                               "index on num"});
        }
        state.SetIterationTime(measured);
    }
    if (!agreeAll) state.SkipWithError("the engine and SQLite disagree");
}
BENCHMARK(BM_FullTextVersusSQLite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
