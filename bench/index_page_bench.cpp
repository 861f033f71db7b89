// Random 8-byte keys inserted into an index, each insert checking first that the key is not
// taken, and then each looked up for its record number, next to SQLite doing the same keys
// in a WITHOUT ROWID table in one transaction. Both sides have a 64 MiB page cache. One
// million keys by default; NW_BENCH_BIG=1 adds the ten-million-key run, whose index no
// longer fits the cache of either side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "index_file.h"

namespace {

using namespace ostrim;

constexpr int64_t kKeys = 1000000;
constexpr int64_t kBigKeys = 10000000;
// Page cache of each side: 64 MiB, room for the whole index of either.
constexpr int32_t kCacheBytes = 64 << 20;

// A private folder for the files of one run, removed afterwards.
class TBenchFolder {
  public:
    TBenchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nw-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TBenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// The first n keys of one random sequence, so every size shares its prefix.
const std::vector<uint64_t>& Keys(int64_t n) {
    static std::vector<uint64_t> keys;
    if (keys.size() != static_cast<size_t>(n)) {
        std::mt19937_64 rng(42);
        keys.resize(static_cast<size_t>(n));
        for (uint64_t& v : keys) v = rng();
    }
    return keys;
}

bool BigRuns() {
    const char* big = std::getenv("NW_BENCH_BIG");
    return big && *big && *big != '0';
}

void BigEndian(uint64_t v, uint8_t* out) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

// The table as the index file sees it: an exclusive local table with a page cache large
// enough for the whole index, as SQLite gets the same cache.
class TBenchOwner : public TIndexFileOwner {
  public:
    explicit TBenchOwner(std::string folder) : folder_(std::move(folder)) {}
    std::string GetTableName() const override { return "bench"; }
    std::string GetDatabaseName() const override { return folder_; }
    bool IsEncrypted() const override { return false; }
    bool IsExclusive() const override { return true; }
    bool IsTransactionLocked() const override { return false; }
    bool IsWritten() const override { return written_; }
    void SetWritten() override { written_ = true; }
    // The session setting keeps one page per 8192 bytes.
    int32_t IndexBufferSize() const override { return kCacheBytes * 2; }
    bool StrictChangeDetection() const override { return false; }
    bool ForceBufferFlush() const override { return false; }
    std::string PrivateDirectory() const override { return folder_ + "/"; }
    TLockRetry FileLockRetry() const override { return {}; }
    bool FindField(uint16_t, TIndexFieldInfo&) const override { return false; }
    bool BeginTableRead(TIndexPathCursor&) override { return false; }

  private:
    std::string folder_;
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

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct TRates {
    double Insert = 0;
    double Lookup = 0;
};
// The index without compression, per key count.
std::map<int64_t, TRates> oursRates;

void BM_IndexPageInsertLookup(benchmark::State& state) {
    const auto& keys = Keys(state.range(1));
    const uint8_t compression = static_cast<uint8_t>(state.range(0));
    double insertSeconds = 0, lookupSeconds = 0;
    for (auto _ : state) {
        TBenchFolder folder;
        TBenchOwner owner(folder.Path());
        TIndexFile store(owner);
        store.SetFileName(folder.Path() + "/BENCH.IDX");
        store.CreateFile();
        TIndexDefinition def;
        def.Name = "ByKey";
        def.KeySize = 8;
        def.Unique = true;
        def.Compression = compression;
        store.AddSecondaryIndex(def);
        TBenchCursor cursor;
        uint8_t key[8];
        auto start = std::chrono::steady_clock::now();
        size_t taken = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            BigEndian(keys[i], key);
            // A unique index refuses a key it holds already.
            if (!InsertUniqueIndexKey(store, cursor, key, static_cast<int32_t>(i + 1))) ++taken;
        }
        // The commit: every modified page and the header on disk.
        store.FlushPages(false);
        store.WriteHeader(false);
        insertSeconds += SecondsSince(start);
        start = std::chrono::steady_clock::now();
        size_t found = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            BigEndian(keys[i], key);
            int32_t record = 0;
            found += IndexKeyExists(store, cursor, key, &record);
            if (record != static_cast<int32_t>(i + 1)) state.SkipWithError("wrong record number");
        }
        lookupSeconds += SecondsSince(start);
        if (found != keys.size() || taken != 0) state.SkipWithError("a key went missing");
    }
    const double n = static_cast<double>(keys.size()) * state.iterations();
    state.counters["insert_ops_per_s"] = n / insertSeconds;
    state.counters["lookup_ops_per_s"] = n / lookupSeconds;
    if (compression == kCompressNone)
        oursRates[state.range(1)] = {n / insertSeconds, n / lookupSeconds};
}
BENCHMARK(BM_IndexPageInsertLookup)
    ->Args({kCompressNone, kKeys})
    ->Args({kCompressBoth, kKeys})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void Check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// SQLite on a file with the same cache, the keys in one transaction.
void BM_SqliteInsertLookup(benchmark::State& state) {
    const auto& keys = Keys(state.range(0));
    double insertSeconds = 0, lookupSeconds = 0;
    for (auto _ : state) {
        TBenchFolder folder;
        sqlite3* db = nullptr;
        Check(sqlite3_open((folder.Path() + "/bench.db").c_str(), &db), db);
        const std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheBytes / 1024);
        Check(sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr), db);
        Check(sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
        Check(sqlite3_exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, r INTEGER) WITHOUT ROWID",
                           nullptr, nullptr, nullptr),
              db);
        sqlite3_stmt* insert = nullptr;
        sqlite3_stmt* lookup = nullptr;
        Check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr), db);
        Check(sqlite3_prepare_v2(db, "SELECT r FROM t WHERE k = ?", -1, &lookup, nullptr), db);
        uint8_t key[8];
        auto start = std::chrono::steady_clock::now();
        Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        for (size_t i = 0; i < keys.size(); ++i) {
            BigEndian(keys[i], key);
            sqlite3_bind_blob(insert, 1, key, 8, SQLITE_STATIC);
            sqlite3_bind_int(insert, 2, static_cast<int>(i + 1));
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        insertSeconds += SecondsSince(start);
        start = std::chrono::steady_clock::now();
        size_t found = 0;
        Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        for (size_t i = 0; i < keys.size(); ++i) {
            BigEndian(keys[i], key);
            sqlite3_bind_blob(lookup, 1, key, 8, SQLITE_STATIC);
            if (sqlite3_step(lookup) == SQLITE_ROW) {
                ++found;
                if (sqlite3_column_int(lookup, 0) != static_cast<int>(i + 1))
                    state.SkipWithError("wrong record number");
            }
            sqlite3_reset(lookup);
        }
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        lookupSeconds += SecondsSince(start);
        sqlite3_finalize(insert);
        sqlite3_finalize(lookup);
        sqlite3_close(db);
        if (found != keys.size()) state.SkipWithError("a key went missing");
    }
    const double n = static_cast<double>(keys.size()) * state.iterations();
    state.counters["insert_ops_per_s"] = n / insertSeconds;
    state.counters["lookup_ops_per_s"] = n / lookupSeconds;
    // How many times faster the index (no compression) is than SQLite.
    const auto ours = oursRates.find(state.range(0));
    if (ours != oursRates.end()) {
        state.counters["ours_vs_sqlite_insert"] = ours->second.Insert / (n / insertSeconds);
        state.counters["ours_vs_sqlite_lookup"] = ours->second.Lookup / (n / lookupSeconds);
    }
}
BENCHMARK(BM_SqliteInsertLookup)->Arg(kKeys)->Unit(benchmark::kMillisecond)->Iterations(1);

// The big size, only when asked for: each side takes minutes.
const bool bigRegistered = [] {
    if (!BigRuns()) return false;
    benchmark::RegisterBenchmark("BM_IndexPageInsertLookup", BM_IndexPageInsertLookup)
        ->Args({kCompressNone, kBigKeys})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_SqliteInsertLookup", BM_SqliteInsertLookup)
        ->Arg(kBigKeys)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return true;
}();

}  // namespace
