// Random 8-byte keys inserted into a unique index, each insert refused when its key is
// taken, then every key looked up for its record number; next to SQLite doing the same in
// a WITHOUT ROWID table whose primary key is the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nwbench {

// Random keys in which every thousandth repeats an earlier one, so that both sides refuse
// the same inserts.
std::vector<uint64_t> MakeIndexKeys(size_t count);

struct TIndexRun {
    double InsertSeconds = 0;
    double LookupSeconds = 0;
    int64_t Inserted = 0;
    int64_t Refused = 0;  // inserts whose key was taken
    int64_t Found = 0;
    int64_t RecordSum = 0;  // sum of the record numbers the lookups gave
    // The most heap bytes the side's page cache held at the end of a round: the engine's
    // page objects, entry blocks and lookup tables; SQLite's pager cache as it reports it.
    int64_t PeakCacheBytes = 0;
};
bool SameAnswer(const TIndexRun& a, const TIndexRun& b);

// Key i goes in with record number i + 1; the commit writes every page and the header
// (no sync, as the index file makes none here). The page cache may hold cacheBytes of heap
// memory, counted as the cache's own objects take it.
TIndexRun RunEngineIndex(const std::string& folder, const std::vector<uint64_t>& keys,
                         uint8_t compression, int32_t cacheBytes);
// The same with synchronous=OFF and cache_size of cacheBytes, the inserts in one
// transaction, the lookups in one read transaction.
TIndexRun RunSqliteIndex(const std::string& folder, const std::vector<uint64_t>& keys,
                         int32_t cacheBytes);

// Both sides at once, each in its own folder: the same work cut into rounds of `round` keys
// that the sides take in turn (the side that went second goes first next), each side
// timing only its own rounds. Whatever else the machine does meanwhile, and the processor's
// state it leaves, then weighs on both alike, where two runs one after the other can meet
// quite different loads over the minutes a large index takes.
struct TIndexPairRun {
    TIndexRun Engine;
    TIndexRun Sqlite;
};
TIndexPairRun RunIndexPair(const std::string& engineFolder, const std::string& sqliteFolder,
                           const std::vector<uint64_t>& keys, uint8_t compression,
                           int32_t cacheBytes, size_t round = 100000);

}  // namespace nwbench
