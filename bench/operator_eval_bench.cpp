#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bcd.h"
#include "expression_tree.h"
#include "field_types.h"
#include "little_endian.h"
#include "operator_eval.h"
#include "operator_rules.h"

namespace {

using namespace ostrim;

constexpr int kRows = 1000;

ExpressionTree Operand(uint8_t type, int32_t size) {
    ExpressionTree node = NewExpToken();
    node->DataType = type;
    node->SetDataSize(size);
    return node;
}

ExpressionTree Result(ExpOperatorCode code, const TExpToken& left, const TExpToken& right) {
    ExpressionTree node = NewExpToken();
    node->Code = code;
    SetBinaryResultType(*node, left, right);
    return node;
}

// (a + b) > c over a column of integers, the way a filter evaluates one record at a time:
// the operands' values change, the shaped result nodes stay.
void BM_IntegerAddThenCompare(benchmark::State& state) {
    ExpressionTree a = Operand(ftInteger, 4), b = Operand(ftInteger, 4), c = Operand(ftInteger, 4);
    ExpressionTree sum = Result(eocAdd, *a, *b);
    ExpressionTree greater = Result(eocGreater, *sum, *c);
    StoreLE(b->Value(), int32_t(7));
    StoreLE(c->Value(), int32_t(500));
    int64_t hits = 0;
    for (auto _ : state) {
        for (int32_t row = 0; row < kRows; ++row) {
            StoreLE(a->Value(), row);
            EvaluateBinaryOperator(eocAdd, *a, *b, kAnsiStandard, *sum);
            EvaluateBinaryOperator(eocGreater, *sum, *c, kAnsiStandard, *greater);
            hits += greater->Value()[0];
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_IntegerAddThenCompare);

// The peer: SQLite's WHERE a + b > c over the same rows of an in-memory table; it also
// steps the rows, so it does more than the two operators alone.
void BM_SqliteIntegerAddThenCompare(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(a INT, b INT, c INT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int row = 0; row < kRows; ++row) {
        const std::string sql = "INSERT INTO t VALUES(" + std::to_string(row) + ", 7, 500)";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE a + b > c", -1, &stmt, nullptr);
    for (auto _ : state) {
        sqlite3_step(stmt);
        benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteIntegerAddThenCompare);

// A price column times a BCD rate: currency arithmetic and the BCD form on both ends.
void BM_BcdMultiply(benchmark::State& state) {
    ExpressionTree price = Operand(ftBCD, kBCDSize), rate = Operand(ftBCD, kBCDSize);
    price->Scale = 2;
    rate->Scale = 4;
    TBcd bcd;
    CurrencyToBcd(4, bcd, 11900);
    StoreLE(rate->Value(), bcd);
    ExpressionTree product = Result(eocMultiply, *price, *rate);
    std::vector<TBcd> prices(kRows);
    for (int row = 0; row < kRows; ++row)
        CurrencyToBcd(2, prices[size_t(row)], Currency(row) * 125);
    for (auto _ : state) {
        for (const TBcd& p : prices) {
            StoreLE(price->Value(), p);
            EvaluateBinaryOperator(eocMultiply, *price, *rate, kAnsiStandard, *product);
        }
        benchmark::DoNotOptimize(product->Value()[2]);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BcdMultiply);

// Title = 'constant' under byte order and under a collating locale.
void TextEquality(benchmark::State& state, EngineLocale locale) {
    ExpressionTree title = Operand(ftString, 41), constant = Operand(ftString, 41);
    std::strcpy(reinterpret_cast<char*>(constant->Value()), "Quarterly report on sales");
    std::vector<std::string> titles;
    for (int row = 0; row < kRows; ++row)
        titles.push_back("Quarterly report " + std::to_string(row));
    ExpressionTree equal = Result(eocEqual, *title, *constant);
    for (auto _ : state) {
        for (const std::string& t : titles) {
            std::memcpy(title->Value(), t.c_str(), t.size() + 1);
            EvaluateBinaryOperator(eocEqual, *title, *constant, locale, *equal);
        }
        benchmark::DoNotOptimize(equal->Value()[0]);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_TextEqualityByteOrder(benchmark::State& state) {
    TextEquality(state, kAnsiStandard);
}
BENCHMARK(BM_TextEqualityByteOrder);
void BM_TextEqualityGerman(benchmark::State& state) {
    TextEquality(state, EngineLocale{1031, 0});
}
BENCHMARK(BM_TextEqualityGerman);

}  // namespace
