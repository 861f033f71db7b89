// Rows of about 100 bytes appended to a data file through the record cache and read back,
// every column of every row; next to SQLite inserting the same rows in one transaction and
// reading every column back.
#pragma once

#include <cstdint>
#include <filesystem>

#include "bench_support.h"

namespace nwbench {

// Row i (1-based) of the pair: texts from a small set, so that neither side formats them
// while the clock runs.
TRow MakeDataRow(int i);

struct TDataRun {
    double AppendSeconds = 0;
    double ReadSeconds = 0;
    int64_t Rows = 0;
    uint64_t Digest = 0;  // over every column of the rows, in the order read
};
bool SameAnswer(const TDataRun& a, const TDataRun& b);

// Appends rows 1..count, writes records, header and descriptors (no sync), closes and opens
// the file again and reads every record in order.
TDataRun RunEngineDataFile(const std::filesystem::path& folder, int count);
// The same rows with synchronous=OFF, inserted in one transaction, read in rowid order.
TDataRun RunSqliteDataFile(const std::filesystem::path& folder, int count);

}  // namespace nwbench
