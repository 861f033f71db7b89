// The parser's own steps; its pair with SQLite's prepare is in expression_eval_bench.cpp.
#include <benchmark/benchmark.h>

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

}  // namespace
