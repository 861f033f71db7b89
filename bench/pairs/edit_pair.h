// Editing through a table cursor: rows of about 100 bytes appended into a table with a
// unique index on Count and an index on Title, random modifies that change both keys and
// random deletes, each found by its Count; and BLOB values of 5 to 50 KB posted with their
// records and read back through the cursor. Next to SQLite doing the same with the same
// indexes, each workload in one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "blob_pair.h"

namespace nwbench {

// Modify i finds the row holding OldCount and gives it NewCount and title NewTitle (an
// index into a small set of texts); delete i finds the row holding its count.
struct TEditModify {
    int32_t OldCount = 0;
    int32_t NewCount = 0;
    int32_t NewTitle = 0;
};
struct TEditWork {
    int Rows = 0;
    std::vector<TEditModify> Modifies;
    std::vector<int32_t> Deletes;
};
// Rows 1..rows hold Count i; modifies pick rows at random (a row may change again), each
// new Count above every one before; deletes pick distinct rows at random.
TEditWork MakeEditWork(int rows, int modifies, int deletes);
// Modified rows' titles: formatted once, outside the timed parts.
const char* EditTitle(int32_t n);

struct TEditRun {
    double InsertSeconds = 0;
    double ModifySeconds = 0;
    double DeleteSeconds = 0;  // the final synced flush (engine) or commit (SQLite) included
    int64_t Modified = 0;
    int64_t Deleted = 0;
    // Read back after the run, every column: the rows in record (rowid) order, in Count
    // order and in Title order (equal titles by record number).
    int64_t Rows = 0;
    uint64_t RecordDigest = 0;
    uint64_t CountDigest = 0;
    uint64_t TitleDigest = 0;
};
bool SameAnswer(const TEditRun& a, const TEditRun& b);

// A cursor opened exclusively, as a bulk load uses the table: AppendRecord of every row;
// FindKey on the Count index, GetCurrentRecord with the lock, ModifyRecord; FindKey and
// DeleteRecord; every change written out and each file synced, as a commit does; Close.
TEditRun RunEngineEdits(const std::filesystem::path& folder, const TEditWork& work);
// BEGIN; INSERT of every row; UPDATE ... WHERE count = ?; DELETE ... WHERE count = ?;
// COMMIT, with the default journal and synchronous setting.
TEditRun RunSqliteEdits(const std::filesystem::path& folder, const TEditWork& work);

struct TCursorBlobRun {
    double WriteSeconds = 0;  // the final flush (engine) or commit (SQLite) included
    double ReadSeconds = 0;
    int64_t Values = 0;
    uint64_t Checksum = 0;  // over each value's id and bytes, in id order
};
bool SameAnswer(const TCursorBlobRun& a, const TCursorBlobRun& b);

// An exclusive cursor over Id and a binary BLOB field: per value, OpenBlob, PutBlob of the
// whole value, AppendRecord and FreeBlob; Close. Then reopened: GetNextRecord in record
// order, OpenBlob, GetBlobSize, GetBlob of the whole value, FreeBlob.
TCursorBlobRun RunEngineCursorBlobs(const std::filesystem::path& folder, const TBlobValues& values);
// BEGIN; INSERT of each value as a bound BLOB; COMMIT (default journal and synchronous);
// then SELECT id, data ORDER BY id.
TCursorBlobRun RunSqliteCursorBlobs(const std::filesystem::path& folder, const TBlobValues& values);

}  // namespace nwbench
