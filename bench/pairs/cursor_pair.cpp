/*
 * Builds the same rows in an engine table and in an SQLite table, then times four kinds of reading
 * on each: the Count index forwards, the same index backwards, exact finds, and record order.
 * Loading is kept outside the clock. Every read feeds a row count and a digest, and SameAnswer
 * compares these between the sides, so both must visit the same rows in the same order.
 */
#include "cursor_pair.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "bench_support.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "data_pair.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "little_endian.h"
#include "pair_report.h"
#include "row_digest.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

namespace {

// A quarter of SQLite's default cache_size of -2000 (2000 KiB), as the edit pair gives its
// record cache: the engine's default of 16 KiB holds 150 rows, and SQLite keeps its pages.
constexpr int32_t kRecordCacheBytes = 2000 * 1024 / 4;

}  // namespace

// Works in two passes: the first stores the records, the second makes each row again and inserts
// its key into one index after another. The second pass hands InsertKey the loop's i, which
// presumes that row i went into record i, so the table has to be empty at the start.
void LoadEngineTable(TDataCursor& cursor, int rows) {
    TDataTable& table = *cursor.GetTable();
    std::vector<uint8_t> data(table.GetRecordSize(), 0);
    {
        const TReadResult ignored = table.BeginWrite();
        (void)ignored;
        for (int i = 1; i <= rows; ++i) {
            TRecord* r = nullptr;
            if (!table.AllocateRecord(nullptr, r)) std::abort();
            EncodeRow(CursorRow(i, rows), data.data(), data.size());
            r->SetFieldData(data.data());
            r->SetDeleted(false);
            r->SetUniqueId(table.NextUniqueId());
            table.ReleaseRecord(r);
            table.IncRecordCount();
        }
        table.WriteBuffers(false, false, false, false, false);
        table.EndWrite();
    }
    TIndexFile& file = table.GetIndexFile();
    std::vector<uint8_t> slots;
    // Slot 0 gets keys only when the file has no internal primary. With an index count of 1 the
    // list is then 0, 1 and the deleted slot, otherwise just 1 and the deleted slot.
    if (!file.HasInternalPrimary()) slots.push_back(0);
    for (uint8_t slot = 1; slot <= file.GetIndexCount(); ++slot) slots.push_back(slot);
    slots.push_back(kDeletedIndexSlot);
    // InsertKey works on the cursor's current index, so the loop switches it slot by slot; the
    // caller's choice is put back afterwards.
    const uint8_t keep = cursor.GetIndexNumber();
    uint8_t key[kMaxKeySize] = {};
    for (uint8_t slot : slots) {
        testkit::TCursorTestAccess::SetIndexNumberRaw(cursor, slot);
        for (int i = 1; i <= rows; ++i) {
            EncodeRow(CursorRow(i, rows), data.data(), data.size());
            // Cleared each time so that no bytes of the previous key stay behind a shorter one.
            std::memset(key, 0, sizeof key);
            if (slot == kDeletedIndexSlot)
                cursor.KeyState().BuildDeletedKey(data.data(), key);
            else
                cursor.KeyState().BuildKey(data.data(), key);
            testkit::TCursorTestAccess::InsertKey(cursor, key, i);
        }
    }
    testkit::TCursorTestAccess::SetIndexNumberRaw(cursor, keep);
    TDataTable& t = table;
    // The first write lock ended before any key was inserted, so writing out the buffers takes a
    // second one.
    const TReadResult ignored = t.BeginWrite();
    (void)ignored;
    t.WriteBuffers(false, true, false, false, false);
    t.EndWrite();
}

namespace {

// First, then GetNextRecord until the end, every record's bytes read.
void WalkEngine(TDataCursor& cursor, std::vector<uint8_t>& buffer, int64_t& rows,
                uint64_t& digest) {
    digest = kDigestStart;
    cursor.First();
    // Any result other than 0 ends the walk, so a read that stops early shows up as a lower row
    // count. The count is added to and not reset here: the caller passes it in as zero.
    while (cursor.GetNextRecord(buffer) == 0) {
        digest = DigestStoredRow(digest, buffer.data());
        ++rows;
    }
}

// Last, then GetPriorRecord back to the beginning.
void WalkEngineBack(TDataCursor& cursor, std::vector<uint8_t>& buffer, int64_t& rows,
                    uint64_t& digest) {
    digest = kDigestStart;
    cursor.Last();
    while (cursor.GetPriorRecord(buffer) == 0) {
        digest = DigestStoredRow(digest, buffer.data());
        ++rows;
    }
}

// The statement is prepared and finalized in here, so both fall within the caller's timing.
void WalkSqlite(TSqliteDb& db, const char* sql, int64_t& rows, uint64_t& digest) {
    digest = kDigestStart;
    TSqliteStatement select(db, sql);
    while (select.Step()) {
        digest = DigestSqliteRow(digest, select.Get());
        ++rows;
    }
}

}  // namespace

// With 1000 rows, row 1 gets 7919 % 1000 + 1 = 920, row 2 gets 839 and row 1000 gets 1. The 64-bit
// product matters from row 271182 on, where 32 signed bits would overflow. A row count that is a
// multiple of 7919 would repeat values and break the unique index, and zero would divide by zero.
int32_t CursorRowCount(int i, int rows) {
    // 7919 is prime and no factor of the powers of ten the pairs run at: a permutation.
    return int32_t(uint64_t(i) * 7919u % uint64_t(rows)) + 1;
}

TRow CursorRow(int i, int rows) {
    TRow r = MakeDataRow(i);
    r.Count = CursorRowCount(i, rows);
    return r;
}

void CreateCursorTable(TDataDirectory& db, const char* name, const char* titleIndex) {
    TCreateTableRequest request;
    request.Fields = RowFields();
    // Indexes[0] is left unset, as the table has no primary index; the secondary ones start at 1.
    // Field numbers count from 1 in the order of RowFields().
    request.AllowNoPrimary = true;
    request.Indexes[1].Name = kCursorIndex;
    request.Indexes[1].Unique = true;
    request.Indexes[1].FieldNumbers[0] = 2;  // Count
    request.SecondaryCount = 1;
    if (titleIndex) {
        request.Indexes[2].Name = titleIndex;
        request.Indexes[2].FieldNumbers[0] = 1;  // Title
        request.SecondaryCount = 2;
    }
    // This cursor and its exclusive setting end with the function, so callers open the table with
    // a cursor of their own.
    TDataCursor creator(db);
    creator.SetTableName(name);
    creator.SetExclusive(true);
    creator.CreateTable(request);
}

// Draws with replacement: a Count may come up twice, but each lies in 1..rows and so exists. A
// negative number of lookups gives an empty list; rows must be at least 1.
std::vector<int32_t> MakeCursorLookups(int rows, int lookups) {
    std::mt19937 rng(19);
    std::uniform_int_distribution<int32_t> pick(1, rows);
    std::vector<int32_t> out(size_t(std::max(lookups, 0)));
    for (int32_t& c : out) c = pick(rng);
    return out;
}

// Compares what was read and leaves the seconds out.
bool SameAnswer(const TCursorRun& a, const TCursorRun& b) {
    return a.IndexWalkRows == b.IndexWalkRows && a.IndexWalkDigest == b.IndexWalkDigest &&
           a.IndexWalkBackRows == b.IndexWalkBackRows &&
           a.IndexWalkBackDigest == b.IndexWalkBackDigest && a.Found == b.Found &&
           a.LookupDigest == b.LookupDigest && a.RecordWalkRows == b.RecordWalkRows &&
           a.RecordWalkDigest == b.RecordWalkDigest;
}

TCursorRun RunEngineCursor(const std::filesystem::path& folder, int rows,
                           const std::vector<int32_t>& lookups) {
    std::filesystem::create_directories(folder / "private");
    TDataSession session(false);
    session.SetPrivateDirectory((folder / "private").string());
    session.SetRecordCacheBytes(kRecordCacheBytes);
    TDataDirectory& db = session.OpenDataDirectory("Bench", folder.string());
    CreateCursorTable(db);
    auto cursor = std::make_unique<TDataCursor>(db);
    cursor->SetTableName(kCursorTable);
    cursor->Open();
    LoadEngineTable(*cursor, rows);

    TCursorRun run;
    std::vector<uint8_t> buffer(cursor->GetRecordSize());
    // The index is chosen before the clock starts, so only the walk is timed.
    cursor->SetIndexName(kCursorIndex);
    auto start = std::chrono::steady_clock::now();
    WalkEngine(*cursor, buffer, run.IndexWalkRows, run.IndexWalkDigest);
    run.IndexWalkSeconds = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    WalkEngineBack(*cursor, buffer, run.IndexWalkBackRows, run.IndexWalkBackDigest);
    run.IndexWalkBackSeconds = SecondsSince(start);

    // The record the key is built from: only its Count changes from one find to the next.
    std::vector<uint8_t> probe(cursor->GetRecordSize(), 0);
    EncodeRow(MakeDataRow(1), probe.data(), probe.size());
    start = std::chrono::steady_clock::now();
    uint64_t digest = kDigestStart;
    for (int32_t count : lookups) {
        // The + 1 passes over the byte in front of the integer: the field takes 5 bytes, 4 of them
        // the value. EncodeRow has already filled in that leading byte.
        StoreLE<int32_t>(probe.data() + kCountAt + 1, count);
        // A miss adds nothing to Found or the digest, so it surfaces in SameAnswer.
        if (!cursor->FindKey(false, probe.data(), 0, false, 0, buffer)) continue;
        digest = DigestStoredRow(digest, buffer.data());
        ++run.Found;
    }
    run.LookupSeconds = SecondsSince(start);
    run.LookupDigest = digest;

    cursor->SetIndexName("");
    start = std::chrono::steady_clock::now();
    WalkEngine(*cursor, buffer, run.RecordWalkRows, run.RecordWalkDigest);
    run.RecordWalkSeconds = SecondsSince(start);
    // The cursor works on a directory that came from the session, so it goes before the session
    // does.
    cursor.reset();
    return run;
}

void LoadSqliteCursorTable(TSqliteDb& db, int rows) {
    db.Exec("PRAGMA synchronous=OFF");
    db.Exec("CREATE TABLE t(title TEXT, count INTEGER, price REAL, note TEXT)");
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO t VALUES(?,?,?,?)");
        for (int i = 1; i <= rows; ++i) {
            const TRow row = CursorRow(i, rows);
            // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds here
            // because row outlives the step.
            sqlite3_bind_text(insert.Get(), 1, row.Title, -1, SQLITE_STATIC);
            sqlite3_bind_int(insert.Get(), 2, row.Count);
            sqlite3_bind_double(insert.Get(), 3, row.Price);
            sqlite3_bind_text(insert.Get(), 4, row.Note, -1, SQLITE_STATIC);
            insert.Step();
            insert.Reset();
        }
    }
    // Built after the inserts, in one go, and still inside the transaction.
    db.Exec("CREATE UNIQUE INDEX by_count ON t(count)");
    db.Exec("COMMIT");
}

TCursorRun RunSqliteCursor(const std::filesystem::path& folder, int rows,
                           const std::vector<int32_t>& lookups) {
    TSqliteDb db((folder / "rows.db").string());
    LoadSqliteCursorTable(db, rows);

    TCursorRun run;
    auto start = std::chrono::steady_clock::now();
    WalkSqlite(db, "SELECT * FROM t ORDER BY count", run.IndexWalkRows, run.IndexWalkDigest);
    run.IndexWalkSeconds = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    WalkSqlite(db, "SELECT * FROM t ORDER BY count DESC", run.IndexWalkBackRows,
               run.IndexWalkBackDigest);
    run.IndexWalkBackSeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    {
        TSqliteStatement find(db, "SELECT * FROM t WHERE count = ?");
        uint64_t digest = kDigestStart;
        for (int32_t count : lookups) {
            sqlite3_bind_int(find.Get(), 1, count);
            if (find.Step()) {
                // The row has to be digested before Reset, which ends access to its columns;
                // without the Reset, the next bind would be refused.
                digest = DigestSqliteRow(digest, find.Get());
                ++run.Found;
            }
            find.Reset();
        }
        run.LookupDigest = digest;
    }
    run.LookupSeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    // Without ORDER BY the table is scanned in rowid order, which is the order of insertion and so
    // matches the engine's record order.
    WalkSqlite(db, "SELECT * FROM t", run.RecordWalkRows, run.RecordWalkDigest);
    run.RecordWalkSeconds = SecondsSince(start);
    return run;
}

}  // namespace nwbench
