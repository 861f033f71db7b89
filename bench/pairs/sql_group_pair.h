// Set-shaped SELECTs through the SQL statement on both sides, every result row read back
// and digested: an ORDER BY on an unindexed column, a GROUP BY into 1,000 groups with
// COUNT, SUM, AVG, MIN and MAX, and a SELECT DISTINCT of one column. On the engine's side
// each is a canned result (a result table filled by the row loop, then sorted in place,
// grouping through the sorter's merge callbacks); on SQLite's side the same statement
// stepped to the end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sql_pair.h"

namespace nwbench {

// Groups of the GROUP BY case; distinct values of the DISTINCT case.
inline constexpr int kSqlGroups = 1000;

struct TSqlGroupCase {
    std::string Name;
    std::string EngineSql;
    std::string SqliteSql;
    // Whether the rows come in an order both sides must give; else they are compared as a
    // multiset.
    bool Ordered = false;
    std::string EngineDoes;
    std::string SqliteDoes;
};
std::vector<TSqlGroupCase> MakeSqlGroupCases();

// The table G(K, R, V, S) of rows 1..rows (not timed): K the group of a row, R a
// permutation of 1..rows without an index, V a signed value, S one of kSqlGroups strings;
// then per case one untimed run and, timed, `repeats` more, each prepared, executed and
// every row read.
TSqlRun RunEngineSqlGroups(const std::filesystem::path& folder, int rows, int repeats);
TSqlRun RunSqliteSqlGroups(const std::filesystem::path& folder, int rows, int repeats);

}  // namespace nwbench
