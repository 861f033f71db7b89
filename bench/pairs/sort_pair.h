// A result table of rows of about 100 bytes sorted by Title, Count and every sorted row
// read back, next to SQLite's ORDER BY title, count over the same rows with every column
// of every row read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "bench_support.h"

namespace nwbench {

// Titles in random order, each shared by four rows; counts are distinct, so that the
// order of the rows is fully fixed and both sides must give the same sequence.
std::vector<TRow> MakeSortRows(int count);

struct TSortRun {
    double Seconds = 0;      // the sort and the read-back
    double SortSeconds = 0;  // engine only: the sort alone
    int64_t Rows = 0;
    int32_t RunFiles = 0;      // engine only: 0 when it sorted in memory
    uint64_t OrderDigest = 0;  // over every column of the rows, in the order read
};
bool SameAnswer(const TSortRun& a, const TSortRun& b);

// With holdAll the record cache holds every row (cacheBytes of it), none written yet, and
// the sort runs in memory, writing the rows to the file for the first time; without it
// the rows are written to the file before the timer starts, the cache is the default one
// and the sort goes through run files.
TSortRun RunEngineSort(const std::filesystem::path& folder, const std::vector<TRow>& rows,
                       bool holdAll, uint32_t cacheBytes, size_t runBytes = 0);
// SQLite gets cacheBytes as its cache_size (the engine's cache, or its run budget); with
// inMemory also temp_store=MEMORY, without it sorter files on disk.
TSortRun RunSqliteSort(const std::filesystem::path& folder, const std::vector<TRow>& rows,
                       bool inMemory, uint32_t cacheBytes);

}  // namespace nwbench
