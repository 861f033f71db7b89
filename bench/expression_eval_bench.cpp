#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "expression_parser.h"
#include "field_types.h"
#include "little_endian.h"
#include "type_checker.h"

namespace {

using namespace ostrim;

constexpr int kRecords = 10000;

// A record of three fields at fixed offsets: Name (string of 20), Qty (integer), Price (float).
constexpr size_t kNameAt = 0, kQtyAt = 21, kPriceAt = 25, kRecordSize = 33;

struct Field {
    std::string_view Name;
    uint8_t Type;
    int32_t Size;
    size_t Offset;
};
constexpr Field kFields[] = {{"Name", ftString, 21, kNameAt},
                             {"Qty", ftInteger, 4, kQtyAt},
                             {"Price", ftFloat, 8, kPriceAt}};

class Binder : public ColumnBinder {
  public:
    bool BindColumn(TExpToken& column) override {
        for (size_t i = 0; i < std::size(kFields); ++i) {
            if (column.ColumnName != kFields[i].Name) continue;
            column.FieldNumber = static_cast<uint16_t>(i + 1);
            column.DataType = kFields[i].Type;
            column.SetDataSize(kFields[i].Size);
            return true;
        }
        return false;
    }
};

// Reads a field straight out of the record buffer, as a filter's reader does.
class Reader : public ColumnValueReader {
  public:
    void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) override {
        const Field& f = kFields[column.FieldNumber - 1];
        std::memcpy(result.Value(), record + f.Offset, static_cast<size_t>(f.Size));
        result.IsNull = 0;
    }
};

std::vector<uint8_t> MakeRecords() {
    std::vector<uint8_t> records(kRecords * kRecordSize, 0);
    for (int i = 0; i < kRecords; ++i) {
        uint8_t* r = &records[static_cast<size_t>(i) * kRecordSize];
        const std::string name = (i % 3 ? "smith" : "jones") + std::to_string(i);
        std::memcpy(r + kNameAt, name.data(), name.size());
        StoreLE<int32_t>(r + kQtyAt, i % 1000);
        StoreLE<double>(r + kPriceAt, (i % 200) * 0.5);
    }
    return records;
}

constexpr std::string_view kFilter = "Qty BETWEEN 100 AND 900 AND Price < 50 AND Name LIKE 'sm%'";

ExpressionTree PreparedFilter(Reader& reader) {
    TExpressionParser parser;
    parser.ErrorCode = OSTRIM_INVALIDFILTER;
    parser.ContextText = "filter expression";
    parser.SetText(kFilter);
    parser.NextToken();
    ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates);
    Binder binder;
    CheckExpression({OSTRIM_INVALIDFILTER, "", "t", "filter expression"}, tree.Get(), nullptr,
                    &binder, true, StringColumnBinding::AnyQuote);
    return PrepareExpression(*tree, &reader, {}, kAnsiStandard);
}

// The filter over every record, each evaluation on its own through the process pool.
void BM_FilterEvaluation(benchmark::State& state) {
    const std::vector<uint8_t> records = MakeRecords();
    Reader reader;
    ExpressionTree filter = PreparedFilter(reader);
    int64_t hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecords; ++i) {
            ExpressionTree v = EvaluateExpression(
                *filter, &records[static_cast<size_t>(i) * kRecordSize], &reader, kAnsiStandard);
            hits += v->ValueInt16();
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FilterEvaluation);

// The same with the evaluator a filter keeps: its result nodes stay with it between records.
void BM_FilterEvaluationReused(benchmark::State& state) {
    const std::vector<uint8_t> records = MakeRecords();
    Reader reader;
    ExpressionTree filter = PreparedFilter(reader);
    ExpressionEvaluator evaluator(&reader, kAnsiStandard);
    int64_t hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecords; ++i)
            hits += evaluator.Holds(*filter, &records[static_cast<size_t>(i) * kRecordSize]);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FilterEvaluationReused);

// The peer: SQLite's WHERE over the same rows of an in-memory table; it steps the rows too.
void BM_SqliteFilterEvaluation(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(name TEXT, qty INT, price REAL)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kRecords; ++i) {
        const std::string name = (i % 3 ? "smith" : "jones") + std::to_string(i);
        sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, i % 1000);
        sqlite3_bind_double(insert, 3, (i % 200) * 0.5);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // GLOB keeps the match case-sensitive, as the filter's prefix comparison is.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT count(*) FROM t WHERE qty BETWEEN 100 AND 900 AND price < 50 AND "
                       "name GLOB 'sm*'",
                       -1, &stmt, nullptr);
    for (auto _ : state) {
        sqlite3_step(stmt);
        benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SqliteFilterEvaluation);

}  // namespace
