// Filters over the same rows on both sides: on the engine's side a filter parsed, checked
// with column binding and prepared, compiled once into the filter's plan and run over every
// record fetched from a data file, the column values read in place from the record bytes;
// on SQLite's side SELECT count(*) ... WHERE over a table of the same rows, prepared once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data_file.h"
#include "expression_services.h"
#include "expression_tree.h"
#include "sqlite_db.h"
#include "table_file_hooks.h"

namespace nwbench {

struct TFilterRow {
    std::string Name;
    int32_t A = 0, B = 0, C = 0;
    double Price = 0;
};
// Names in three spellings (jones, smith, Smith) so that case matters to comparisons.
std::vector<TFilterRow> MakeFilterRows(int count);

// The filters each pair evaluates; the same text goes to both sides.
struct TFilterCase {
    const char* Name;
    const char* Text;
};
inline constexpr TFilterCase kFilterCases[] = {
    {"filter A + B > C", "A + B > C"},
    {"filter string comparison", "Name > 'smith5'"},
    {"filter LIKE", "Name LIKE '%ith1%'"},
    {"filter AND of three terms", "A BETWEEN 100 AND 900 AND Price < 50 AND Name LIKE 'sm%'"},
};
// The text the parse pair compiles: columns, a function, LIKE, BETWEEN, AND and OR.
inline constexpr const char* kParseFilter =
    "(A >= 2 AND UPPER(Name) LIKE 'SMITH1%') OR Price BETWEEN 10 AND 20 AND C <> 5";

// A data file of the rows (Name string(24), A, B, C integer, Price float) whose record cache
// holds them all, with its column binder and its reader, which gives each column's fixed
// place in the record.
class TEngineFilterTable {
  public:
    TEngineFilterTable(const std::filesystem::path& folder, const std::vector<TFilterRow>& rows,
                       uint32_t cacheBytes);
    ~TEngineFilterTable();
    TEngineFilterTable(const TEngineFilterTable&) = delete;
    TEngineFilterTable& operator=(const TEngineFilterTable&) = delete;

    // Parses, type-checks with the table's columns bound and prepares the filter.
    ostrim::ExpressionTree Prepare(std::string_view text);
    // The filter over every record of the file, each fetched from the data file: how many
    // pass. The filter's evaluator compiles the tree first.
    int64_t CountHits(const ostrim::TExpToken& filter);

  private:
    class TBinder;
    class TReader;
    ostrim::TPlainTableFileOwner owner_;
    ostrim::TDataFile file_;
    std::unique_ptr<TBinder> binder_;
    std::unique_ptr<TReader> reader_;
};

// The same rows in a SQLite table t(Name, A, B, C, Price) with cacheBytes of page cache,
// LIKE case-sensitive as the engine's is.
class TSqliteFilterTable {
  public:
    TSqliteFilterTable(const std::filesystem::path& folder, const std::vector<TFilterRow>& rows,
                       uint32_t cacheBytes);
    TSqliteDb& Db() noexcept { return db_; }
    static std::string CountSql(std::string_view filter) {
        return "SELECT count(*) FROM t WHERE " + std::string(filter);
    }

  private:
    TSqliteDb db_;
};

}  // namespace nwbench
