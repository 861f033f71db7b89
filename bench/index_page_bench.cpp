// One million random 8-byte keys inserted into an index and then each looked up, next to
// SQLite doing the same keys in a WITHOUT ROWID table in one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "index_page.h"

namespace {

using namespace ostrim;

constexpr size_t kKeys = 1000000;

const std::vector<uint64_t>& Keys() {
    static const std::vector<uint64_t> keys = [] {
        std::mt19937_64 rng(42);
        std::vector<uint64_t> k(kKeys);
        for (uint64_t& v : k) v = rng();
        return k;
    }();
    return keys;
}

void BigEndian(uint64_t v, uint8_t* out) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

// Pages held in memory with the index file's free chain: the page layer's own cost.
class TBenchStore : public TIndexPageStore {
  public:
    TBenchStore(uint16_t keySize, uint8_t compression)
        : keySize_(keySize), compression_(compression) {
        pages_.emplace_back();
    }
    bool GetPage(TIndexPathCursor&, int32_t n, TPage*& page, bool) override {
        if (n <= 0 || n > static_cast<int32_t>(pages_.size())) RaiseIndexCorrupt(*this);
        if (n == static_cast<int32_t>(pages_.size())) {
            pages_.push_back(std::make_unique<TPage>(*this));
            pages_.back()->SetPageNumber(n);
            pages_.back()->SetKeyLayout(1, keySize_, false, true, false, compression_);
        }
        page = pages_[n].get();
        page->AddRef();
        return true;
    }
    void ReleasePage(TPage* page) noexcept override {
        if (page) page->Release();
    }
    void AllocatePage(TIndexPathCursor& cursor, TPage*& page) override {
        const int32_t n = freeHead_ != 0 ? freeHead_ : static_cast<int32_t>(pages_.size());
        GetPage(cursor, n, page, true);
        freeHead_ = freeHead_ != 0 ? page->NextPage() : 0;
        page->Clear();
        page->SetModified(true);
    }
    void FreePage(TIndexPathCursor&, TPage& page) override {
        page.SetNextPage(freeHead_);
        page.SetFree(true);
        freeHead_ = page.PageNumber();
    }
    bool GetRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) override {
        reloaded = false;
        page = nullptr;
        return root_ != 0 && GetPage(cursor, root_, page, false);
    }
    void SetRootPage(uint8_t, int32_t n) override { root_ = n; }
    bool IsValidPagePointer(uint8_t, int32_t n) const override {
        return n >= 0 && n < static_cast<int32_t>(pages_.size());
    }
    void ScrambleImage(uint8_t*) const override {}
    std::string GetTableName() const override { return "bench"; }
    std::string GetDatabaseName() const override { return ""; }

  private:
    uint16_t keySize_;
    uint8_t compression_;
    std::vector<std::unique_ptr<TPage>> pages_;
    int32_t root_ = 0;
    int32_t freeHead_ = 0;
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
TRates oursRates;

void BM_IndexPageInsertLookup(benchmark::State& state) {
    const auto& keys = Keys();
    const uint8_t compression = static_cast<uint8_t>(state.range(0));
    double insertSeconds = 0, lookupSeconds = 0;
    for (auto _ : state) {
        TBenchStore store(8, compression);
        TBenchCursor cursor;
        uint8_t key[8];
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < keys.size(); ++i) {
            BigEndian(keys[i], key);
            InsertIndexKey(store, cursor, key, static_cast<int32_t>(i + 1));
        }
        insertSeconds += SecondsSince(start);
        start = std::chrono::steady_clock::now();
        size_t found = 0;
        for (uint64_t k : keys) {
            BigEndian(k, key);
            found += IndexKeyExists(store, cursor, key);
        }
        lookupSeconds += SecondsSince(start);
        if (found != keys.size()) state.SkipWithError("a key went missing");
    }
    const double n = static_cast<double>(keys.size()) * state.iterations();
    state.counters["insert_ops_per_s"] = n / insertSeconds;
    state.counters["lookup_ops_per_s"] = n / lookupSeconds;
    if (compression == kCompressNone) oursRates = {n / insertSeconds, n / lookupSeconds};
}
BENCHMARK(BM_IndexPageInsertLookup)
    ->Arg(kCompressNone)
    ->Arg(kCompressBoth)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void Check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// SQLite in memory, so that both sides measure the tree and not the disk.
void BM_SqliteInsertLookup(benchmark::State& state) {
    const auto& keys = Keys();
    double insertSeconds = 0, lookupSeconds = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        Check(sqlite3_open(":memory:", &db), db);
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
        for (uint64_t k : keys) {
            BigEndian(k, key);
            sqlite3_bind_blob(lookup, 1, key, 8, SQLITE_STATIC);
            found += sqlite3_step(lookup) == SQLITE_ROW;
            sqlite3_reset(lookup);
        }
        lookupSeconds += SecondsSince(start);
        sqlite3_finalize(insert);
        sqlite3_finalize(lookup);
        sqlite3_close(db);
        if (found != keys.size()) state.SkipWithError("a key went missing");
    }
    const double n = static_cast<double>(keys.size()) * state.iterations();
    state.counters["insert_ops_per_s"] = n / insertSeconds;
    state.counters["lookup_ops_per_s"] = n / lookupSeconds;
    // How many times faster the index pages (no compression) are than SQLite.
    if (oursRates.Insert > 0) {
        state.counters["ours_vs_sqlite_insert"] = oursRates.Insert / (n / insertSeconds);
        state.counters["ours_vs_sqlite_lookup"] = oursRates.Lookup / (n / lookupSeconds);
    }
}
BENCHMARK(BM_SqliteInsertLookup)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
