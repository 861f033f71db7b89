// A million random 8-byte keys into a unique index, each refused when taken, then every key
// looked up for its record number; next to SQLite doing the same in a WITHOUT ROWID table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <optional>
#include <string>

#include "bench_support.h"
#include "index_file.h"
#include "index_pair.h"
#include "pair_report.h"

namespace {

using namespace nwbench;

// The count also decides the label of a run: a count equal to this one gets no suffix, and a
// different one is labelled 10^7 in the report. A further size registered below would need its own
// label.
constexpr size_t kKeys = 1000000;
// Page cache of each side: 64 MiB of heap, room for the whole index of either at 10^6 keys,
// for about half of it at 10^7.
constexpr int32_t kCacheBytes = 64 << 20;

// Divides by 2^20, so 67,108,864 bytes become "64.0 MiB".
std::string Mebibytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// Holds one key set and makes it again only when the count changes, so the plain and compressed
// runs at 10^6 work on the same keys. A call with another count replaces the contents behind a
// reference returned earlier.
const std::vector<uint64_t>& Keys(size_t count) {
    static std::vector<uint64_t> keys;
    if (keys.size() != count) keys = MakeIndexKeys(count);
    return keys;
}

// The first argument is the compression, the second the number of keys. Both results live outside
// the loop because the counters and the report read them after it.
void BM_IndexInsertLookupVersusSQLite(benchmark::State& state) {
    const uint8_t compression = static_cast<uint8_t>(state.range(0));
    const size_t count = static_cast<size_t>(state.range(1));
    TIndexRun ours, theirs;
    for (auto _ : state) {
        TBenchFolder engineFolder, sqliteFolder;
        const TIndexPairRun run =
            RunIndexPair(engineFolder.Path.string(), sqliteFolder.Path.string(), Keys(count),
                         compression, kCacheBytes);
        ours = run.Engine;
        theirs = run.Sqlite;
        // Only the engine's two phases make up the benchmark's own time: 2 s of inserts and 1 s of
        // lookups show as 3000 ms. SQLite's times appear in the counters and the pairs.
        state.SetIterationTime(ours.InsertSeconds + ours.LookupSeconds);
    }
    const bool agree = SameAnswer(ours, theirs);
    // This marks the run as failed but does not leave the function; the pairs below are still
    // reported, with agree false.
    if (!agree) state.SkipWithError("the index and SQLite disagree");
    const double n = static_cast<double>(count);
    state.counters["insert_per_s"] = n / ours.InsertSeconds;
    state.counters["lookup_per_s"] = n / ours.LookupSeconds;
    state.counters["sqlite_insert_per_s"] = n / theirs.InsertSeconds;
    state.counters["sqlite_lookup_per_s"] = n / theirs.LookupSeconds;
    state.counters["cache_MiB"] = static_cast<double>(ours.PeakCacheBytes) / (1 << 20);
    state.counters["sqlite_cache_MiB"] = static_cast<double>(theirs.PeakCacheBytes) / (1 << 20);
    const std::string how = compression == ostrim::kCompressNone ? "" : ", keys compressed";
    // Compressed keys at 10^6 give "index insert (compressed)", plain keys at ten times that give
    // "index insert, 10^7".
    const std::string tag =
        std::string(compression == ostrim::kCompressNone ? "" : " (compressed)") +
        (count == kKeys ? "" : ", 10^7");
    ReportPair({"index insert" + tag, "keys", n / ours.InsertSeconds, n / theirs.InsertSeconds,
                agree,
                "unique index" + how +
                    ": key looked up, refused when taken, else inserted with its record "
                    "number; pages and header written, no sync; page cache held to the same "
                    "64 MiB of heap as SQLite's (objects, entry blocks, tables; at most " +
                    Mebibytes(ours.PeakCacheBytes) + " held)",
                "INSERT into WITHOUT ROWID table, BLOB primary key refuses a taken key; one "
                "transaction, synchronous=OFF, cache_size of 64 MiB (at most " +
                    Mebibytes(theirs.PeakCacheBytes) +
                    " held); rounds of 10^5 keys in turn with the engine's"});
    ReportPair({"index lookup" + tag, "keys", n / ours.LookupSeconds, n / theirs.LookupSeconds,
                agree,
                "unique index" + how +
                    ": key found, its record number read; same 64 MiB page cache as SQLite's",
                "SELECT r WHERE k = ? by primary key, record number read; one read "
                "transaction; rounds of 10^5 keys in turn with the engine's"});
}
BENCHMARK(BM_IndexInsertLookupVersusSQLite)
    ->Args({ostrim::kCompressNone, kKeys})
    ->Args({ostrim::kCompressBoth, kKeys})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Ten million keys, beyond the 64 MiB page cache, take a while: opt-in.
const bool kLargeIndexes = [] {
    // Unset, empty or starting with 0 means off, so "yes" turns the large run on and "01" does
    // not.
    const char* large = std::getenv("NW_BENCH_LARGE");
    if (large && *large && *large != '0')
        BENCHMARK(BM_IndexInsertLookupVersusSQLite)
            ->Args({ostrim::kCompressNone, 10 * kKeys})
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    // The value itself carries nothing; initialising the constant is what registers the benchmark,
    // before main starts.
    return true;
}();

}  // namespace
