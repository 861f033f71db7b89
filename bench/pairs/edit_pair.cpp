/*
 * Runs two workloads through a table cursor and repeats each in SQLite: edits found by key, and
 * BLOB values stored with their records. MakeEditWork settles the edits beforehand, so both sides
 * replay one list. An edit names its row by the Count held at that moment, so the modifies must
 * run in list order and before the deletes. Afterwards the edited table is walked in record, Count
 * and Title order and digested, while the BLOB runs chain a checksum over the values they read;
 * SameAnswer compares the results.
 */
#include "edit_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include "bench_support.h"
#include "cursor_pair.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_pair.h"
#include "data_session.h"
#include "engine_error.h"
#include "field_descriptor.h"
#include "little_endian.h"
#include "pair_report.h"
#include "row_digest.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

namespace {

constexpr const char* kByCount = kCursorIndex;
constexpr const char* kByTitle = "ByTitle";
// Both the number of texts EditTitle holds and the bound of NewTitle in MakeEditWork.
constexpr int kEditTitles = 1024;
// The field number given to Data when the BLOB table is created, not a zero-based position.
constexpr int kBlobField = 2;
// SQLite's default cache_size of -2000: 2000 KiB, which the engine spends as it splits it
// between its record, index page and BLOB block caches: the same memory on both sides.
constexpr int32_t kSqliteCacheBytes = 2000 * 1024;

// Bytes for each cache. Of the 2048000 bytes, the edit table gets 512000 for records and 512000
// for each of its three indexes; the BLOB table gets 512000 for records, 512000 for its index and
// 1024000 for blocks.
struct TCacheSplit {
    int32_t Records, Pages, Blocks;
};
// The edit table has no BLOB field: a quarter for its records, the rest for the pages of its
// three indexes (Count, Title, "Sys Deleted"). The page cache setting is each index's share.
constexpr TCacheSplit kEditCaches{kSqliteCacheBytes / 4, kSqliteCacheBytes * 3 / 4 / 3, 0};
// The BLOB table: half for the blocks, a quarter each for the records and the one index.
constexpr TCacheSplit kBlobCaches{kSqliteCacheBytes / 4, kSqliteCacheBytes / 4,
                                  kSqliteCacheBytes / 2};

// A cursor result a pair cannot go on after: the run would measure nothing.
void Expect(uint16_t result, const char* what) {
    // Zero is success. Any other result ends the process at once, without running destructors.
    if (result == 0) return;
    std::fprintf(stderr, "%s: engine result %u\n", what, unsigned(result));
    std::abort();
}

// A session over its own folder, whose private files stay inside it.
struct TBenchDatabase {
    TBenchDatabase(const std::filesystem::path& folder, const TCacheSplit& caches)
        : Session(false) {
        // Creates the folder itself too if it is absent, and accepts directories that already
        // exist.
        std::filesystem::create_directories(folder / "private");
        Session.SetPrivateDirectory((folder / "private").string());
        // The memory SQLite's page cache takes by default: the engine's own defaults (two
        // pages per index) leave every key insert to the file system's cache.
        Session.SetRecordCacheBytes(caches.Records);
        Session.SetPageCacheBytes(caches.Pages);
        Session.SetBlockCacheBytes(caches.Blocks);
        Db = &Session.OpenDataDirectory("Bench", folder.string());
    }
    // The cursor is built on *Db, which comes from Session. The runs therefore declare the
    // database before the cursor, so that the cursor is destroyed first.
    std::unique_ptr<TDataCursor> OpenCursor(const char* table, bool exclusive) {
        auto cursor = std::make_unique<TDataCursor>(*Db);
        cursor->SetTableName(table);
        cursor->SetExclusive(exclusive);
        cursor->Open();
        return cursor;
    }
    // The creating cursor ends with this call, before OpenCursor asks for the same table
    // exclusively.
    void Create(const char* table, TCreateTableRequest request) {
        TDataCursor creator(*Db);
        creator.SetTableName(table);
        creator.SetExclusive(true);
        creator.CreateTable(request);
    }
    TDataSession Session;
    TDataDirectory* Db = nullptr;
};

// Clears the whole text area before copying at most 40 bytes. Without that, "Edited heading 7919"
// (19 characters) written over "Document title number 999471" (28) would keep the last nine
// characters of the old title.
void SetTitle(uint8_t* record, const char* title) {
    std::memset(record + kTitleAt + 1, 0, kCountAt - kTitleAt - 1);
    record[kTitleAt] = 1;
    std::memcpy(record + kTitleAt + 1, title, std::min<size_t>(std::strlen(title), 40));
}

// A has-value byte of 1, then the number in little-endian order. The same layout serves the search
// probe and the record being changed.
void SetCount(uint8_t* record, int32_t count) {
    record[kCountAt] = 1;
    StoreLE<int32_t>(record + kCountAt + 1, count);
}

// Reads the table in the order of the named index; an empty name gives record order. Any nonzero
// result ends the loop, so a walk cut short shows up as a different digest. A null rows pointer
// means the caller wants no count.
uint64_t WalkEngine(TDataCursor& cursor, const char* index, int64_t* rows) {
    cursor.SetIndexName(index);
    std::vector<uint8_t> buffer(cursor.GetRecordSize());
    uint64_t digest = kDigestStart;
    cursor.First();
    while (cursor.GetNextRecord(buffer) == 0) {
        digest = DigestStoredRow(digest, buffer.data());
        if (rows) ++*rows;
    }
    return digest;
}

// Counterpart of WalkEngine: the order comes from the SQL, which must yield title, count, price
// and note in that order for the digests to be comparable.
uint64_t WalkSqlite(TSqliteDb& db, const char* sql, int64_t* rows) {
    TSqliteStatement select(db, sql);
    uint64_t digest = kDigestStart;
    while (select.Step()) {
        digest = DigestSqliteRow(digest, select.Get());
        if (rows) ++*rows;
    }
    return digest;
}

// Each step multiplies what came before, so the order of values matters as well as their bytes.
// From checksum 0, id 1 gives 31 + c1, where c1 is the BlobChecksum of its bytes; id 2 then gives
// ((31 + c1) * 1000003 + 2) * 31 + c2. Unsigned arithmetic wraps on overflow, identically on both
// sides.
uint64_t ChainValue(uint64_t checksum, int32_t id, const uint8_t* data, size_t size) {
    return (checksum * 1000003u + uint64_t(id)) * 31 + BlobChecksum(data, size);
}

}  // namespace

const char* EditTitle(int32_t n) {
    // The numbers are scattered but distinct: k = 1 gives 7919, and k = 13 gives 102947 % 100003 =
    // 2944. The vector is not changed after it is built, so the returned pointers stay valid for
    // later calls and can be bound without a copy.
    static const std::vector<std::string> titles = [] {
        std::vector<std::string> out;
        for (int k = 0; k < kEditTitles; ++k)
            out.push_back("Edited heading " + std::to_string(k * 7919 % 100003));
        return out;
    }();
    return titles[size_t(n) % titles.size()].c_str();
}

TEditWork MakeEditWork(int rows, int modifies, int deletes) {
    TEditWork work;
    work.Rows = rows;
    // A fixed seed makes the same arguments give the same work on each run with the same standard
    // library.
    std::mt19937 rng(2026);
    // Needs rows of at least 1, as the range 1..0 is not valid for the distribution.
    std::uniform_int_distribution<int> pickRow(1, rows);
    // The Count each row holds at this point of the list. Row i starts with Count i, as
    // MakeDataRow sets it; element 0 only keeps the indexes 1-based.
    std::vector<int32_t> countOf(size_t(rows) + 1);
    std::iota(countOf.begin(), countOf.end(), 0);
    int32_t next = rows;
    // With 100 rows, a first pick of row 7 records 7 -> 101, and a second pick of row 7 records
    // 101 -> 102. Since next only grows, no new Count can collide with an existing one in the
    // unique index.
    for (int i = 0; i < modifies; ++i) {
        const int row = pickRow(rng);
        const TEditModify m{countOf[size_t(row)], ++next, int32_t(rng() % kEditTitles)};
        countOf[size_t(row)] = m.NewCount;
        work.Modifies.push_back(m);
    }
    // Taking the front of a shuffled list of all rows gives distinct picks, at most rows of them.
    // Each delete uses the Count left after the last modify, so row 7 above would be deleted as
    // 102.
    std::vector<int> order(static_cast<size_t>(rows));
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < std::min(deletes, rows); ++i)
        work.Deletes.push_back(countOf[size_t(order[size_t(i)])]);
    return work;
}

// The Count and Title digests also check the indexes: a stale or misplaced key changes the order
// of the walk even when the records agree.
bool SameAnswer(const TEditRun& a, const TEditRun& b) {
    return a.Modified == b.Modified && a.Deleted == b.Deleted && a.Rows == b.Rows &&
           a.RecordDigest == b.RecordDigest && a.CountDigest == b.CountDigest &&
           a.TitleDigest == b.TitleDigest;
}

TEditRun RunEngineEdits(const std::filesystem::path& folder, const TEditWork& work) {
    TBenchDatabase db(folder, kEditCaches);
    CreateCursorTable(*db.Db, "Edits", kByTitle);
    TEditRun run;
    auto cursor = db.OpenCursor("Edits", true);
    std::vector<uint8_t> record(cursor->GetRecordSize());

    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= work.Rows; ++i) {
        cursor->InitRecord(record);
        EncodeRow(MakeDataRow(i), record.data(), record.size());
        cursor->AppendRecord(record, false);
    }
    run.InsertSeconds = SecondsSince(start);

    // The record the Count key is built from: only its Count changes from one find to the next.
    std::vector<uint8_t> probe(cursor->GetRecordSize(), 0);
    EncodeRow(MakeDataRow(1), probe.data(), probe.size());
    // Stays in force for both the modify and the delete loop, which search with the same probe.
    cursor->SetIndexName(kByCount);
    start = std::chrono::steady_clock::now();
    for (const TEditModify& m : work.Modifies) {
        SetCount(probe.data(), m.OldCount);
        // A Count that is not found is skipped and not counted, as a SQLite statement that matches
        // no row adds zero changes.
        if (!cursor->FindKey(false, probe.data(), 0, false, 0)) continue;
        // The full record is read before it is edited, so Price and Note go back unchanged.
        Expect(cursor->GetCurrentRecord(record, true), "GetCurrentRecord");
        SetTitle(record.data(), EditTitle(m.NewTitle));
        SetCount(record.data(), m.NewCount);
        cursor->ModifyRecord(record, true, false);
        ++run.Modified;
    }
    run.ModifySeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    for (int32_t count : work.Deletes) {
        SetCount(probe.data(), count);
        // The found record is delivered by the search itself, so the delete needs no separate
        // read.
        if (!cursor->FindKey(false, probe.data(), 0, false, 0, record)) continue;
        cursor->DeleteRecord(record, false);
        ++run.Deleted;
    }
    // The durability work of SQLite's COMMIT: every change written out and each file synced.
    db.Session.SetForceBufferFlush(true);
    cursor->FlushBuffers(true, false, true, true, false);
    // Closing counts towards the delete time, together with the flush.
    cursor->Close();
    run.DeleteSeconds = SecondsSince(start);
    cursor.reset();

    // The check reads a newly opened cursor, outside the timed parts. Only the first walk counts
    // rows.
    cursor = db.OpenCursor("Edits", false);
    run.RecordDigest = WalkEngine(*cursor, "", &run.Rows);
    run.CountDigest = WalkEngine(*cursor, kByCount, nullptr);
    run.TitleDigest = WalkEngine(*cursor, kByTitle, nullptr);
    return run;
}

TEditRun RunSqliteEdits(const std::filesystem::path& folder, const TEditWork& work) {
    TSqliteDb db((folder / "edits.db").string());
    // No key column is declared, so rows get ascending rowids as they are inserted, which matches
    // the engine's record order.
    db.Exec("CREATE TABLE t(title TEXT, count INTEGER, price REAL, note TEXT)");
    db.Exec("CREATE UNIQUE INDEX by_count ON t(count)");
    db.Exec("CREATE INDEX by_title ON t(title)");
    TEditRun run;

    auto start = std::chrono::steady_clock::now();
    // One transaction spans the inserts, updates and deletes, so the cost of the commit falls into
    // the delete time alone.
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO t VALUES(?,?,?,?)");
        for (int i = 1; i <= work.Rows; ++i) {
            const TRow row = MakeDataRow(i);
            sqlite3_bind_text(insert.Get(), 1, row.Title, -1, SQLITE_STATIC);
            sqlite3_bind_int(insert.Get(), 2, row.Count);
            sqlite3_bind_double(insert.Get(), 3, row.Price);
            sqlite3_bind_text(insert.Get(), 4, row.Note, -1, SQLITE_STATIC);
            insert.Step();
            insert.Reset();
        }
    }
    run.InsertSeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    {
        TSqliteStatement update(db, "UPDATE t SET title = ?, count = ? WHERE count = ?");
        for (const TEditModify& m : work.Modifies) {
            sqlite3_bind_text(update.Get(), 1, EditTitle(m.NewTitle), -1, SQLITE_STATIC);
            sqlite3_bind_int(update.Get(), 2, m.NewCount);
            sqlite3_bind_int(update.Get(), 3, m.OldCount);
            update.Step();
            // Read right after the step, as it reports the latest statement: 1 when the Count was
            // found, 0 when not, and never more because count is unique.
            run.Modified += sqlite3_changes(db.Get());
            update.Reset();
        }
    }
    run.ModifySeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    {
        TSqliteStatement erase(db, "DELETE FROM t WHERE count = ?");
        for (int32_t count : work.Deletes) {
            sqlite3_bind_int(erase.Get(), 1, count);
            erase.Step();
            run.Deleted += sqlite3_changes(db.Get());
            erase.Reset();
        }
    }
    db.Exec("COMMIT");
    run.DeleteSeconds = SecondsSince(start);

    run.RecordDigest = WalkSqlite(db, "SELECT * FROM t ORDER BY rowid", &run.Rows);
    run.CountDigest = WalkSqlite(db, "SELECT * FROM t ORDER BY count", nullptr);
    // Titles repeat, so the rowid must settle ties, as the record number does on the engine's
    // side.
    run.TitleDigest = WalkSqlite(db, "SELECT * FROM t ORDER BY title, rowid", nullptr);
    return run;
}

bool SameAnswer(const TCursorBlobRun& a, const TCursorBlobRun& b) {
    return a.Values == b.Values && a.Checksum == b.Checksum;
}

TCursorBlobRun RunEngineCursorBlobs(const std::filesystem::path& folder,
                                    const TBlobValues& values) {
    TBenchDatabase db(folder, kBlobCaches);
    {
        TCreateTableRequest request;
        FieldDescriptor id = MakeFieldDescriptor("Id", ftInteger);
        id.SetFieldNumber(1);
        FieldDescriptor data = MakeFieldDescriptor("Data", ftBlob, 0, fstBinary);
        data.SetFieldNumber(2);
        request.Fields = {id, data};
        // The request lists fields only and declares no primary key.
        request.AllowNoPrimary = true;
        db.Create("Blobs", request);
    }
    TCursorBlobRun run;
    auto cursor = db.OpenCursor("Blobs", true);
    const size_t idAt = cursor->GetFieldDefs()[0].Offset();
    std::vector<uint8_t> record(cursor->GetRecordSize());

    auto start = std::chrono::steady_clock::now();
    // One record buffer goes through every call for a value: the BLOB is opened and filled before
    // the record is appended, and freed only after that. Ids are i + 1, so they start at 1.
    for (int i = 0; i < values.Count(); ++i) {
        cursor->InitRecord(record);
        record[idAt] = 1;
        StoreLE<int32_t>(record.data() + idAt + 1, i + 1);
        int32_t size = 0;
        Expect(cursor->OpenBlob(kBlobField, record, TBlobOpenMode::Write, false, false, size),
               "OpenBlob");
        Expect(cursor->PutBlob(kBlobField, record, 0,
                               std::span<const uint8_t>(values.Data(i), size_t(values.Size(i))),
                               values.Size(i)),
               "PutBlob");
        cursor->AppendRecord(record, false);
        Expect(cursor->FreeBlob(kBlobField, record), "FreeBlob");
    }
    // The durability work of SQLite's COMMIT, as for the edits above.
    db.Session.SetForceBufferFlush(true);
    cursor->FlushBuffers(true, false, true, true, true);
    db.Session.SetForceBufferFlush(false);
    cursor->Close();
    run.WriteSeconds = SecondsSince(start);
    cursor.reset();

    cursor = db.OpenCursor("Blobs", false);
    std::vector<uint8_t> value;
    start = std::chrono::steady_clock::now();
    cursor->First();
    while (cursor->GetNextRecord(record) == 0) {
        int32_t size = 0, got = 0;
        Expect(cursor->OpenBlob(kBlobField, record, TBlobOpenMode::Read, false, false, size),
               "OpenBlob");
        Expect(cursor->GetBlobSize(kBlobField, record, size), "GetBlobSize");
        // The buffer only grows. After a value of 50000 bytes, one of 5000 leaves older bytes
        // behind it, which is why the checksum takes the length from got and not from the buffer.
        if (value.size() < size_t(size)) value.resize(size_t(size));
        Expect(cursor->GetBlob(kBlobField, record, 0, value, size, got), "GetBlob");
        run.Checksum = ChainValue(run.Checksum, LoadLE<int32_t>(record.data() + idAt + 1),
                                  value.data(), size_t(got));
        Expect(cursor->FreeBlob(kBlobField, record), "FreeBlob");
        ++run.Values;
    }
    run.ReadSeconds = SecondsSince(start);
    return run;
}

TCursorBlobRun RunSqliteCursorBlobs(const std::filesystem::path& folder,
                                    const TBlobValues& values) {
    TSqliteDb db((folder / "blobs.db").string());
    TCursorBlobRun run;
    // The callback handles one result row. The BLOB pointer is valid only until the statement
    // moves on, so its bytes are summed at once; the length is asked for after the pointer, the
    // order SQLite recommends.
    TimeSqliteBlobs(
        db, values, "SELECT id, data FROM blobs ORDER BY id",
        [&](sqlite3_stmt* row) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(row, 1));
            run.Checksum = ChainValue(run.Checksum, sqlite3_column_int(row, 0), p,
                                      size_t(sqlite3_column_bytes(row, 1)));
            ++run.Values;
        },
        run.WriteSeconds, run.ReadSeconds);
    return run;
}

}  // namespace nwbench
