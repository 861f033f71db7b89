/*
 * Times the engine's unique index file and a SQLite table on the same 8-byte keys, and returns
 * counts that show whether both gave the same answers. Two classes with the same step methods wrap
 * the sides, so one template runs either of them alone and one function runs both in alternating
 * rounds. The steps go in a set order: inserts, Commit, lookups, EndLookups, and the timed ones
 * add their seconds and counts to the run they are given. Creating the files and the table is left
 * out of the times.
 */
#include "index_pair.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "index_file.h"
#include "index_key_maintenance.h"
#include "pair_report.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

namespace {

// With the highest byte first, comparing keys as bytes gives their numeric order: 258 is stored as
// six zero bytes, then 1 and 2.
void BigEndian(uint64_t v, uint8_t* out) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

// An exclusive local table that holds nothing but this index.
class TBenchOwner : public TIndexFileOwner {
  public:
    TBenchOwner(std::string folder, int32_t cacheBytes)
        : folder_(std::move(folder)), cacheBytes_(cacheBytes) {}
    std::string GetTableName() const override { return "bench"; }
    std::string GetDatabaseName() const override { return folder_; }
    bool IsEncrypted() const override { return false; }
    bool IsExclusive() const override { return true; }
    bool IsTransactionLocked() const override { return false; }
    bool IsWritten() const override { return written_; }
    void SetWritten() override { written_ = true; }
    // The cache is held to its bytes, not to a count of pages.
    int32_t IndexBufferSize() const override { return cacheBytes_; }
    int64_t IndexCacheBudgetBytes() const override { return cacheBytes_; }
    bool StrictChangeDetection() const override { return false; }
    bool ForceBufferFlush() const override { return false; }
    std::string TempFilesDirectory() const override { return folder_ + "/"; }
    TLockRetry FileLockRetry() const override { return {}; }
    bool FindField(uint16_t, TIndexFieldInfo&) const override { return false; }
    bool BeginTableRead(TIndexPathCursor&) override { return false; }

  private:
    std::string folder_;
    int32_t cacheBytes_;
    bool written_ = false;
};

class TBenchCursor : public TIndexPathCursor {
  public:
    int CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t length) const override {
        // memcmp promises only the sign of its result, so it is brought to -1, 0 or 1; the order
        // must agree with the TKeyOrder::Bytes given below.
        const int c = std::memcmp(a, b, length);
        return (c > 0) - (c < 0);
    }
    TKeyOrder KeyOrder() const override { return TKeyOrder::Bytes; }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return 1; }

  private:
    TIndexPath path_;
};

// The engine's side, step by step: key i goes in with record number i + 1.
class TEngineIndexSide {
  public:
    TEngineIndexSide(const std::string& folder, uint8_t compression, int32_t cacheBytes)
        : owner_(folder, cacheBytes), store_(owner_) {
        store_.SetFileName(folder + "/BENCH.IDX");
        store_.CreateFile();
        TIndexDefinition def;
        def.Name = "ByKey";
        def.KeySize = 8;
        def.Unique = true;
        def.Compression = compression;
        store_.AddSecondaryIndex(def);
    }

    void Insert(const std::vector<uint64_t>& keys, size_t first, size_t count, TIndexRun& run) {
        const auto start = std::chrono::steady_clock::now();
        uint8_t key[8];
        for (size_t i = first; i < first + count; ++i) {
            BigEndian(keys[i], key);
            // A unique index refuses a taken key, checked on the way down of the insert.
            if (Keys().InsertKeyIfAbsent(key, static_cast<int32_t>(i + 1)))
                ++run.Inserted;
            else
                ++run.Refused;
        }
        // Added, not set, as a run may insert in several rounds; the cache is measured after the
        // clock is read.
        run.InsertSeconds += SecondsSince(start);
        NoteCacheBytes(run);
    }
    void Commit(TIndexRun& run) {
        const auto start = std::chrono::steady_clock::now();
        store_.FlushPages(false);
        store_.WriteHeader(false);
        run.InsertSeconds += SecondsSince(start);
    }
    void Lookup(const std::vector<uint64_t>& keys, size_t first, size_t count, TIndexRun& run) {
        const auto start = std::chrono::steady_clock::now();
        uint8_t key[8];
        for (size_t i = first; i < first + count; ++i) {
            BigEndian(keys[i], key);
            int32_t record = 0;
            // The sum of the record numbers lets SameAnswer notice a key that was found with the
            // wrong record.
            if (Keys().KeyExists(key, &record)) {
                ++run.Found;
                run.RecordSum += record;
            }
        }
        run.LookupSeconds += SecondsSince(start);
        NoteCacheBytes(run);
    }
    // Lookups here open no transaction, so there is nothing to end; the method exists because the
    // shared step sequence calls it on either side.
    void EndLookups(TIndexRun&) {}

  private:
    void NoteCacheBytes(TIndexRun& run) const {
        run.PeakCacheBytes =
            std::max(run.PeakCacheBytes, static_cast<int64_t>(store_.PageCacheBytes()));
    }
    TIndexKeyMaintenance Keys() {
        // Made anew for each key, inside the timed loops. Slot 1 repeats the cursor's slot, and
        // uniqueness and name repeat the definition given to AddSecondaryIndex; they have to stay
        // in step.
        return TIndexKeyMaintenance(store_, cursor_, {1, true, "ByKey"});
    }

    TBenchOwner owner_;
    TIndexFile store_;
    TBenchCursor cursor_;
};

// SQLite's side, step by step: the inserts in one transaction, the lookups in one read
// transaction.
class TSqliteIndexSide {
  public:
    TSqliteIndexSide(const std::string& folder, int32_t cacheBytes)
        : db_(folder + "/bench.db"),
          created_(CreateTable(db_, cacheBytes)),
          insert_(db_, "INSERT INTO t VALUES(?, ?)"),
          lookup_(db_, "SELECT r FROM t WHERE k = ?") {}

    void Insert(const std::vector<uint64_t>& keys, size_t first, size_t count, TIndexRun& run) {
        const auto start = std::chrono::steady_clock::now();
        // Opens the transaction in the first round only, so later rounds join the same one.
        Begin();
        uint8_t key[8];
        for (size_t i = first; i < first + count; ++i) {
            BigEndian(keys[i], key);
            sqlite3_bind_blob(insert_.Get(), 1, key, 8, SQLITE_STATIC);
            sqlite3_bind_int(insert_.Get(), 2, static_cast<int>(i + 1));
            // Stepped directly, because a taken key is an expected result here. The code is kept
            // before the reset, and a refused row leaves the transaction open with the earlier
            // inserts in it.
            const int rc = sqlite3_step(insert_.Get());
            sqlite3_reset(insert_.Get());
            if (rc == SQLITE_CONSTRAINT) {
                ++run.Refused;
            } else {
                db_.Check(rc);
                ++run.Inserted;
            }
        }
        run.InsertSeconds += SecondsSince(start);
        NoteCacheBytes(run);
    }
    void Commit(TIndexRun& run) {
        const auto start = std::chrono::steady_clock::now();
        End();
        run.InsertSeconds += SecondsSince(start);
    }
    void Lookup(const std::vector<uint64_t>& keys, size_t first, size_t count, TIndexRun& run) {
        const auto start = std::chrono::steady_clock::now();
        // BEGIN takes no lock by itself; the first SELECT starts a read that lasts until
        // EndLookups, which saves locking the file for each key.
        Begin();
        uint8_t key[8];
        for (size_t i = first; i < first + count; ++i) {
            BigEndian(keys[i], key);
            sqlite3_bind_blob(lookup_.Get(), 1, key, 8, SQLITE_STATIC);
            if (lookup_.Step()) {
                ++run.Found;
                run.RecordSum += sqlite3_column_int(lookup_.Get(), 0);
            }
            lookup_.Reset();
        }
        run.LookupSeconds += SecondsSince(start);
        NoteCacheBytes(run);
    }
    void EndLookups(TIndexRun& run) {
        const auto start = std::chrono::steady_clock::now();
        End();
        run.LookupSeconds += SecondsSince(start);
    }

  private:
    void NoteCacheBytes(TIndexRun& run) const {
        int current = 0, highest = 0;
        // SQLite reports no high mark for this value, so the largest current one is kept by hand.
        sqlite3_db_status(db_.Get(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
        run.PeakCacheBytes = std::max<int64_t>(run.PeakCacheBytes, current);
    }
    static bool CreateTable(TSqliteDb& db, int32_t cacheBytes) {
        db.Exec("PRAGMA synchronous=OFF");
        // Negative means KiB: a cache of 67108864 bytes, 64 MiB, becomes -65536.
        db.Exec("PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024));
        // WITHOUT ROWID stores the rows in the key's own tree, so a lookup descends one tree
        // rather than an index and then a table.
        db.Exec("CREATE TABLE t(k BLOB PRIMARY KEY, r INTEGER) WITHOUT ROWID");
        return true;
    }
    void Begin() {
        if (!inTransaction_) db_.Exec("BEGIN");
        inTransaction_ = true;
    }
    void End() {
        if (inTransaction_) db_.Exec("COMMIT");
        inTransaction_ = false;
    }

    TSqliteDb db_;
    bool created_;  // the table exists before the statements over it are prepared
    TSqliteStatement insert_;
    TSqliteStatement lookup_;
    bool inTransaction_ = false;
};

// Every key in, then every key looked up, one side alone.
template <class Side>
TIndexRun RunSide(Side& side, const std::vector<uint64_t>& keys) {
    // The commit has to come before the lookups: SQLite's Begin does nothing while the insert
    // transaction is open, and the lookups would then run inside it.
    TIndexRun run;
    side.Insert(keys, 0, keys.size(), run);
    side.Commit(run);
    side.Lookup(keys, 0, keys.size(), run);
    side.EndLookups(run);
    return run;
}

}  // namespace

std::vector<uint64_t> MakeIndexKeys(size_t count) {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> keys(count);
    // Index 999 copies key 499 and index 1999 copies key 999, itself that same copy, so 2000 keys
    // hold one value three times and bring two refusals. Half of i is below i, so the source is
    // already filled.
    for (size_t i = 0; i < count; ++i) keys[i] = i % 1000 == 999 ? keys[i / 2] : rng();
    return keys;
}

bool SameAnswer(const TIndexRun& a, const TIndexRun& b) {
    // Times and cache sizes do not take part. A repeated key counts as found on each lookup and
    // gives the record of its first insert.
    return a.Inserted == b.Inserted && a.Refused == b.Refused && a.Found == b.Found &&
           a.RecordSum == b.RecordSum;
}

TIndexRun RunEngineIndex(const std::string& folder, const std::vector<uint64_t>& keys,
                         uint8_t compression, int32_t cacheBytes) {
    TEngineIndexSide side(folder, compression, cacheBytes);
    return RunSide(side, keys);
}

TIndexRun RunSqliteIndex(const std::string& folder, const std::vector<uint64_t>& keys,
                         int32_t cacheBytes) {
    TSqliteIndexSide side(folder, cacheBytes);
    return RunSide(side, keys);
}

TIndexPairRun RunIndexPair(const std::string& engineFolder, const std::string& sqliteFolder,
                           const std::vector<uint64_t>& keys, uint8_t compression,
                           int32_t cacheBytes, size_t round) {
    TEngineIndexSide engine(engineFolder, compression, cacheBytes);
    TSqliteIndexSide sqlite(sqliteFolder, cacheBytes);
    TIndexPairRun out;
    // Each step on both sides, one after the other; the side that went second goes first
    // the next time.
    bool engineFirst = true;
    // The flag runs on through all phases: after three insert rounds, the first and third begun by
    // the engine, SQLite commits first.
    const auto both = [&](auto&& step) {
        if (engineFirst) {
            step(engine, out.Engine);
            step(sqlite, out.Sqlite);
        } else {
            step(sqlite, out.Sqlite);
            step(engine, out.Engine);
        }
        engineFirst = !engineFirst;
    };
    // A round of 0 would never move the loops forward.
    round = std::max<size_t>(round, 1);
    for (size_t at = 0; at < keys.size(); at += round) {
        // The last round takes what is left: 250000 keys in rounds of 100000 go as 100000, 100000
        // and 50000.
        const size_t n = std::min(round, keys.size() - at);
        both([&](auto& side, TIndexRun& run) { side.Insert(keys, at, n, run); });
    }
    both([](auto& side, TIndexRun& run) { side.Commit(run); });
    for (size_t at = 0; at < keys.size(); at += round) {
        const size_t n = std::min(round, keys.size() - at);
        both([&](auto& side, TIndexRun& run) { side.Lookup(keys, at, n, run); });
    }
    both([](auto& side, TIndexRun& run) { side.EndLookups(run); });
    return out;
}

}  // namespace nwbench
