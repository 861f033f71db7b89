// Single operators on values set by hand: the operator code alone, with no peer (the
// filter pairs with SQLite evaluate whole filters over records in expression_eval_bench.cpp).
#include <benchmark/benchmark.h>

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
