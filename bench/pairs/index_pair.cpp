#include "index_pair.h"

#include <chrono>
#include <cstring>
#include <random>

#include "index_file.h"
#include "pair_report.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

namespace {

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
    // The session setting keeps one 4096-byte page per 8192 bytes.
    int32_t IndexBufferSize() const override { return cacheBytes_ * 2; }
    bool StrictChangeDetection() const override { return false; }
    bool ForceBufferFlush() const override { return false; }
    std::string PrivateDirectory() const override { return folder_ + "/"; }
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
        const int c = std::memcmp(a, b, length);
        return (c > 0) - (c < 0);
    }
    TKeyOrder KeyOrder() const override { return TKeyOrder::Bytes; }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return 1; }

  private:
    TIndexPath path_;
};

}  // namespace

std::vector<uint64_t> MakeIndexKeys(size_t count) {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> keys(count);
    for (size_t i = 0; i < count; ++i) keys[i] = i % 1000 == 999 ? keys[i / 2] : rng();
    return keys;
}

bool SameAnswer(const TIndexRun& a, const TIndexRun& b) {
    return a.Inserted == b.Inserted && a.Refused == b.Refused && a.Found == b.Found &&
           a.RecordSum == b.RecordSum;
}

TIndexRun RunEngineIndex(const std::string& folder, const std::vector<uint64_t>& keys,
                         uint8_t compression, int32_t cacheBytes) {
    TBenchOwner owner(folder, cacheBytes);
    TIndexFile store(owner);
    store.SetFileName(folder + "/BENCH.IDX");
    store.CreateFile();
    TIndexDefinition def;
    def.Name = "ByKey";
    def.KeySize = 8;
    def.Unique = true;
    def.Compression = compression;
    store.AddSecondaryIndex(def);
    TBenchCursor cursor;
    TIndexRun run;
    uint8_t key[8];

    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < keys.size(); ++i) {
        BigEndian(keys[i], key);
        // A unique index refuses a taken key, checked on the way down of the insert itself.
        if (InsertUniqueIndexKey(store, cursor, key, static_cast<int32_t>(i + 1)))
            ++run.Inserted;
        else
            ++run.Refused;
    }
    store.FlushPages(false);
    store.WriteHeader(false);
    run.InsertSeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    for (uint64_t k : keys) {
        BigEndian(k, key);
        int32_t record = 0;
        if (IndexKeyExists(store, cursor, key, &record)) {
            ++run.Found;
            run.RecordSum += record;
        }
    }
    run.LookupSeconds = SecondsSince(start);
    return run;
}

TIndexRun RunSqliteIndex(const std::string& folder, const std::vector<uint64_t>& keys,
                         int32_t cacheBytes) {
    TSqliteDb db(folder + "/bench.db");
    db.Exec("PRAGMA synchronous=OFF");
    db.Exec("PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024));
    db.Exec("CREATE TABLE t(k BLOB PRIMARY KEY, r INTEGER) WITHOUT ROWID");
    TSqliteStatement insert(db, "INSERT INTO t VALUES(?, ?)");
    TSqliteStatement lookup(db, "SELECT r FROM t WHERE k = ?");
    TIndexRun run;
    uint8_t key[8];

    auto start = std::chrono::steady_clock::now();
    db.Exec("BEGIN");
    for (size_t i = 0; i < keys.size(); ++i) {
        BigEndian(keys[i], key);
        sqlite3_bind_blob(insert.Get(), 1, key, 8, SQLITE_STATIC);
        sqlite3_bind_int(insert.Get(), 2, static_cast<int>(i + 1));
        const int rc = sqlite3_step(insert.Get());
        sqlite3_reset(insert.Get());
        if (rc == SQLITE_CONSTRAINT) {
            ++run.Refused;
        } else {
            db.Check(rc);
            ++run.Inserted;
        }
    }
    db.Exec("COMMIT");
    run.InsertSeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    db.Exec("BEGIN");
    for (uint64_t k : keys) {
        BigEndian(k, key);
        sqlite3_bind_blob(lookup.Get(), 1, key, 8, SQLITE_STATIC);
        if (lookup.Step()) {
            ++run.Found;
            run.RecordSum += sqlite3_column_int(lookup.Get(), 0);
        }
        lookup.Reset();
    }
    db.Exec("COMMIT");
    run.LookupSeconds = SecondsSince(start);
    return run;
}

}  // namespace nwbench
