#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "engine_error.h"
#include "expression_parser.h"

namespace {

using namespace ostrim;

// A filter of the kind the program sets on its document table.
constexpr const char* kFilter =
    "(Priority >= 2 AND UPPER(Title) LIKE 'REPORT%') OR TEXTSEARCH('invoice' IN Keywords) "
    "OR [Insert Date] BETWEEN '2004-01-01' AND '2005-01-01' AND Approved = TRUE";

void BM_LexFilter(benchmark::State& state) {
    TExpressionLexer lexer;
    lexer.ErrorCode = OSTRIM_INVALIDFILTER;
    for (auto _ : state) {
        lexer.SetText(kFilter);
        while (lexer.NextToken() != tkEnd) benchmark::DoNotOptimize(lexer.TokenText());
    }
}
BENCHMARK(BM_LexFilter);

// Text to a tree and back to the pool.
void BM_ParseFilter(benchmark::State& state) {
    TExpressionParser parser;
    parser.ErrorCode = OSTRIM_INVALIDFILTER;
    parser.ContextText = "filter expression";
    for (auto _ : state) {
        parser.SetText(kFilter);
        parser.NextToken();
        ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates);
        benchmark::DoNotOptimize(tree.Get());
    }
}
BENCHMARK(BM_ParseFilter);

// A whole-tree copy back to the pool, as preparing a filter does once per filter.
void BM_CloneAndFreeFilterTree(benchmark::State& state) {
    TExpressionParser parser;
    parser.ErrorCode = OSTRIM_INVALIDFILTER;
    parser.SetText(kFilter);
    parser.NextToken();
    ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates);
    for (auto _ : state) {
        ExpressionTree copy = CloneExpression(tree.Get());
        benchmark::DoNotOptimize(copy.Get());
    }
}
BENCHMARK(BM_CloneAndFreeFilterTree);

// The peer: SQLite compiling the same condition (its parse includes name resolution and code
// generation, so it does more than our parser alone).
void BM_SqlitePrepareWhere(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE t(Priority INT, Title TEXT, Keywords TEXT, [Insert Date] TEXT, "
                 "Approved INT)",
                 nullptr, nullptr, nullptr);
    const std::string sql =
        "SELECT 1 FROM t WHERE (Priority >= 2 AND UPPER(Title) LIKE 'REPORT%') OR "
        "instr(Keywords, 'invoice') > 0 OR [Insert Date] BETWEEN '2004-01-01' AND '2005-01-01' "
        "AND Approved = 1";
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
        benchmark::DoNotOptimize(stmt);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepareWhere);

}  // namespace
