// One-table SELECTs through the SQL statement on both sides, every result row read and
// digested: on the engine's side a live result (the table's own cursor with the WHERE
// condition as its filter, answered through an index where the optimiser can) read in
// blocks of records as the dataset layer reads it, beside an open cursor on the table as
// the program keeps one; on SQLite's side the same WHERE stepped through a prepared
// statement over an index on count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "data_cursor.h"

namespace nwbench {

// Rows read ahead per step, as the dataset layer reads a result: one table read step for a
// block of records.
inline constexpr int32_t kReadAhead = 64;

// Every row of the result cursor from its first, a block at a time, each record handed to
// use.
template <typename F>
void ReadResultRows(ostrim::TDataCursor& cursor, F&& use) {
    const size_t size = cursor.GetRecordSize();
    std::vector<uint8_t> block(size * kReadAhead);
    cursor.First();
    for (;;) {
        int32_t count = kReadAhead;
        const uint16_t code = cursor.ReadRecordBlock(count, block);
        if (code != 0 && code != 8706) break;
        for (int32_t i = 0; i < count; ++i)
            use(std::span<const uint8_t>(block.data() + size_t(i) * size, size));
        if (code != 0 || count < kReadAhead) break;
    }
}

// The SELECTs each pair runs; EngineWhere and SqliteWhere mean the same rows.
struct TSqlCase {
    std::string Name;
    std::string EngineWhere;
    std::string SqliteWhere;
    std::string EngineDoes;
    std::string SqliteDoes;
};
// An indexed range over Count and an unindexed condition over Price, each about a tenth of
// the rows.
std::vector<TSqlCase> MakeSqlCases(int rows);

struct TSqlResult {
    double Seconds = 0;
    int64_t Rows = 0;
    // The sum of each row's digest: the same rows whatever order each side returns.
    uint64_t Digest = 0;
    // Engine side: the statement returned the table's cursor itself.
    bool Live = false;
    // SQLite side, where it ran the case in more than one form and kept the faster: what
    // that form did (else the case's own line says it).
    std::string SqliteDoes;
};
using TSqlRun = std::vector<TSqlResult>;
bool SameAnswer(const TSqlRun& a, const TSqlRun& b);
// The seconds of every case of a run.
inline double TotalSeconds(const TSqlRun& run) {
    double s = 0;
    for (const TSqlResult& r : run) s += r.Seconds;
    return s;
}

// The cursor pair's rows (not timed); then per case one untimed run (both sides read from
// warm caches) and, timed, `repeats` more: the statement prepared live and executed, every
// row of its result read.
TSqlRun RunEngineSql(const std::filesystem::path& folder, int rows, int repeats);
// The same rows with an index on count (not timed); then, timed: SELECT title, count,
// price, note FROM t WHERE ..., prepared once per repeat and stepped to the end.
TSqlRun RunSqliteSql(const std::filesystem::path& folder, int rows, int repeats);

// The document list's SELECT over generated documents (ArticleID and CategoriesID, one to
// three entries of two backslashes and a number of 1..kDocCategories): the engine's live
// result with TEXTSEARCH conditions on CategoriesID answered from "Sys Text", next to
// SQLite's faster of two forms per case: FTS5 MATCH of the same category numbers, or a
// junction table of (category, document) pairs; cases of 1 and 50 categories.
inline constexpr int kDocCategories = 500;
std::vector<TSqlCase> MakeDocListCases();
TSqlRun RunEngineDocList(const std::filesystem::path& folder, int rows, int repeats);
TSqlRun RunSqliteDocList(const std::filesystem::path& folder, int rows, int repeats);

}  // namespace nwbench
