// A table of rows of about 100 bytes whose Count column holds a unique index, read through
// a table cursor: a full walk in index order, random exact finds of a Count, and a walk in
// record order; next to SQLite stepping the same queries through prepared statements over
// the same rows, with an index on count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "bench_support.h"

namespace ostrim {
class TDataCursor;
class TDataDirectory;
}  // namespace ostrim

namespace nwbench {

class TSqliteDb;

// The table of the rows and its unique index on Count.
inline constexpr const char* kCursorTable = "Rows";
inline constexpr const char* kCursorIndex = "ByCount";

// The Count of row i (1-based) of n: every value 1..n once, in an order unlike the rows'.
int32_t CursorRowCount(int i, int rows);
// Row i of n: the data pair's row with that Count.
TRow CursorRow(int i, int rows);
// A table of RowFields() with the unique index kCursorIndex on Count and, when named, a
// plain one on Title, created empty in the database.
void CreateCursorTable(ostrim::TDataDirectory& db, const char* name = kCursorTable,
                       const char* titleIndex = nullptr);
// Rows 1..rows of CursorRow into the open cursor's table under one write lock, then their
// keys: a load that is not what is measured.
void LoadEngineTable(ostrim::TDataCursor& cursor, int rows);
// The same rows in t(title, count, price, note) with a unique index by_count on count, in
// one transaction with synchronous=OFF: a load that is not what is measured.
void LoadSqliteCursorTable(TSqliteDb& db, int rows);
// Counts to find: every one in the table, in random order.
std::vector<int32_t> MakeCursorLookups(int rows, int lookups);

struct TCursorRun {
    double IndexWalkSeconds = 0;
    double IndexWalkBackSeconds = 0;
    double LookupSeconds = 0;
    double RecordWalkSeconds = 0;
    int64_t IndexWalkRows = 0;
    int64_t IndexWalkBackRows = 0;
    int64_t Found = 0;
    int64_t RecordWalkRows = 0;
    // Over every column of the rows, in the order read.
    uint64_t IndexWalkDigest = 0;
    uint64_t IndexWalkBackDigest = 0;
    uint64_t LookupDigest = 0;
    uint64_t RecordWalkDigest = 0;
};
bool SameAnswer(const TCursorRun& a, const TCursorRun& b);

// Rows 1..rows added through a cursor with their keys (not timed), the record cache a
// quarter of SQLite's default cache memory; then, timed: First and
// GetNextRecord until the end in "ByCount" order, every record's bytes read; Last and
// GetPriorRecord back to the beginning in that order; FindKey of each
// lookup from a record holding the Count, reading the record found; First and GetNextRecord
// in record order.
TCursorRun RunEngineCursor(const std::filesystem::path& folder, int rows,
                           const std::vector<int32_t>& lookups);
// The same rows with an index on count (synchronous=OFF, not timed); then, timed:
// SELECT * ORDER BY count; the same ORDER BY count DESC; SELECT * WHERE count = ? prepared
// once and reset per lookup;
// SELECT * in rowid order; every column of every row read.
TCursorRun RunSqliteCursor(const std::filesystem::path& folder, int rows,
                           const std::vector<int32_t>& lookups);

}  // namespace nwbench
