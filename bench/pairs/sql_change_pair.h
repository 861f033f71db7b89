// Data changes through the SQL statement on both sides, over the same generated rows: an
// INSERT ... SELECT into an indexed table, an UPDATE that computes a new value for every
// row, one that changes the indexed column, and a DELETE through a WHERE on the indexed
// column. Each side runs each statement inside one transaction of its own and without
// syncing to disk; after each the changed table's rows are digested and compared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nwbench {

struct TChangeCase {
    std::string Name;
    std::string EngineSql;
    std::string SqliteSql;
    std::string EngineDoes;
    std::string SqliteDoes;
};
// The statements in the order they run, each over the table the one before left.
std::vector<TChangeCase> MakeChangeCases(int rows);

struct TChangeResult {
    double Seconds = 0;
    // Rows the statement changed, and the table's rows after it with their digest (the sum
    // of each row's, so that the order of the rows does not count).
    int64_t Changed = 0;
    int64_t Rows = 0;
    uint64_t Digest = 0;
};
using TChangeRun = std::vector<TChangeResult>;
bool SameChanges(const TChangeRun& a, const TChangeRun& b);

// The source table "src" of `rows` rows (ID, K, V, Name) is loaded untimed, "dst" made
// empty with an index on K; then each case is timed, its transaction included.
TChangeRun RunEngineChanges(const std::filesystem::path& folder, int rows);
TChangeRun RunSqliteChanges(const std::filesystem::path& folder, int rows);

}  // namespace nwbench
