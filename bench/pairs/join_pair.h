// Canned SELECTs and joins through the SQL statement on both sides, every result row read
// back and digested: generated documents (DocID, UserID, ProductID, Title, Size) with their
// users, products and three attachments each, keys indexed on both sides. On the engine's
// side each statement writes its result table and the rows are read back from it; on
// SQLite's side the same SELECT is stepped to its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sql_pair.h"

namespace nwbench {

// The SELECTs each pair runs; Engine and Sqlite mean the same rows.
struct TJoinCase {
    std::string Name;
    std::string EngineSql;
    std::string SqliteSql;
    std::string EngineDoes;
    std::string SqliteDoes;
};
// docs documents, docs / 100 users, docs / 1000 products (at least one each), 3 * docs
// attachments.
std::vector<TJoinCase> MakeJoinCases(int docs);

// Per case one untimed run, then `repeats` timed ones, the best of which stands for each
// (both sides alike); rows and the order-free digest of their columns' texts.
TSqlRun RunEngineJoins(const std::filesystem::path& folder, int docs, int repeats);
TSqlRun RunSqliteJoins(const std::filesystem::path& folder, int docs, int repeats);

}  // namespace nwbench
