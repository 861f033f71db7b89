#include "filter_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "expression_test_table.h"
#include "file_test_support.h"
#include "filter_text.h"
#include "flat_test_table.h"
#include "operator_eval.h"

namespace ostrim {
namespace {

using exptest::EvaluationOutcome;
using exptest::FilterRoad;
using exptest::FlatLayout;
using exptest::FlatReader;
using exptest::kFakeFieldCount;
using exptest::kFakeFields;
using testkit::ErrorCodeOf;

// Records of random values, each field NULL one time in five, the values drawn from the
// edges that matter to the operators: wrapping, zero divisors, float overflow, NaN, texts
// that fill their field without a terminator, texts with LIKE's own characters.
class RecordMaker {
  public:
    explicit RecordMaker(const FlatLayout& layout) : layout_(layout) {}

    std::vector<uint8_t> Make() {
        std::vector<uint8_t> record(layout_.RecordSize(), 0);
        for (size_t f = 0; f < kFakeFieldCount; ++f) {
            if (!layout_.Placed(f) || Pick(5) == 0) continue;
            uint8_t* at = record.data() + layout_.Offset(f);
            at[0] = 1;
            Fill(f, at + 1);
        }
        return record;
    }

  private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    template <class T, size_t N>
    T From(const T (&values)[N]) {
        return values[Pick(N)];
    }

    void Fill(size_t f, uint8_t* v) {
        static const int64_t kWhole[] = {0,         1,         -1,          2,         3,
                                         7,         100,       500,         900,       -5,
                                         INT32_MAX, INT32_MIN, INT16_MAX,   INT16_MIN, 65535,
                                         INT64_MAX, INT64_MIN, 9000000000LL};
        static const double kReal[] = {
            0.0,   2.5,    -1.0, 49.5, 50.0,
            1e308, -1e308, 7.0,  0.1,  std::numeric_limits<double>::quiet_NaN()};
        static const char* const kTexts[] = {
            "",
            "Smith",
            "smith",
            "Sm",
            "Jones",
            "smith5",
            "smith12",
            "Smith1",
            "x",
            "ab%c",
            "a",
            "aXa",
            "ith1",
            "Smithx",
            "SMITH",
            "T",
            "é",
            "%",
            "jones12ith1",
            "abcdefghijklmnopqrstu"};  // the last fills Name's 21 bytes
        const FakeFieldOf field = {kFakeFields[f].Type, layout_.Size(f)};
        switch (field.Type) {
            case ftString: {
                const std::string_view t = From(kTexts);
                std::memcpy(v, t.data(), std::min<size_t>(t.size(), field.Size));
                break;
            }
            case ftBoolean:
                StoreLE<int16_t>(v, int16_t(From<int16_t>({0, 1, -1})));
                break;
            case ftSmallInt:
            case ftWord:
                StoreLE<int16_t>(v, int16_t(From(kWhole)));
                break;
            case ftInteger:
            case ftDate:
            case ftTime:
                if (field.Type == ftInteger || Pick(2) == 0) {
                    StoreLE<int32_t>(v, int32_t(From(kWhole)));
                } else {
                    // A real day near 1 March 2001, or a time of day.
                    int32_t day = 0;
                    TryEncodeDate(2001, 3, 1, day);
                    StoreLE<int32_t>(v, field.Type == ftDate ? day - 1 + int32_t(Pick(3))
                                                             : int32_t(Pick(kMSecsPerDay)));
                }
                break;
            case ftLargeInt:
                StoreLE<int64_t>(v, From(kWhole));
                break;
            case ftFloat:
                StoreLE<double>(v, From(kReal));
                break;
            case ftTimeStamp: {
                int32_t day = 0;
                TryEncodeDate(2001, 3, 1, day);
                StoreLE<double>(v, TimeStampToMSecs({int32_t(Pick(kMSecsPerDay)), day}));
                break;
            }
            case ftBCD: {
                TBcd bcd;
                const Currency amounts[] = {0, 125000, -125000, 10000, INT64_MAX / 2, 5};
                CurrencyToBcd(kFakeFields[f].Scale, bcd, From(amounts));
                std::memcpy(v, &bcd, sizeof bcd);
                break;
            }
            default:
                for (uint32_t i = 0; i < field.Size; ++i) v[i] = uint8_t(Pick(3));
                break;
        }
    }
    struct FakeFieldOf {
        uint8_t Type;
        uint32_t Size;
    };

    const FlatLayout& layout_;
    std::mt19937 random_{20261216};
};

// The expressions both roads evaluate: the benchmarked filters, every operator the plan
// does itself over every pair of operand types it specialises, and some it hands over to
// the operators' own code. Each is marked with whether it must compile to a plan, so that
// a plan that silently stopped covering one would show here.
struct PlanCase {
    std::string_view Text;
    bool Planned = true;
};
constexpr PlanCase kCases[] = {
    // the benchmarked filters over this table
    {"Qty + Small > Id"},
    {"Name > 'smith5'"},
    {"Name LIKE '%ith1%'"},
    {"Qty BETWEEN 100 AND 900 AND Price < 50 AND Name LIKE 'sm%'"},
    // whole, float, BCD and calendar arithmetic: wrapping, NULL divisors, overflow
    {"Qty + Small"},
    {"Qty - Id"},
    {"Qty * Qty"},
    {"Qty / Small"},
    {"Big + Qty"},
    {"Big * Big"},
    {"Small * W"},
    {"W - Small"},
    // chains of whole arithmetic with constants, narrow, 32- and 64-bit steps mixed
    {"Qty * 2 + 1"},
    {"Small * W - Qty * 3"},
    {"Big * 3 + Qty * Qty"},
    {"Qty * Qty * Qty - Small"},
    {"2 - Small * Big"},
    {"Qty + NULL"},
    {"Price * 2"},
    {"Price + Qty"},
    {"Price * Price"},
    {"Price / Qty"},
    {"Amount + Qty"},
    {"Amount * Rate"},
    {"Amount / Qty"},
    {"Born + 1"},
    {"Born - Born"},
    {"Stamp + 1"},
    {"At - At"},
    {"Name + 'x'"},
    {"Name + Categories"},
    {"-Qty"},
    {"-Price"},
    {"-Amount"},
    {"-Big"},
    {"+Small"},
    // comparisons
    {"Qty = Small"},
    {"Qty <> Big"},
    // a lone whole column against a constant, on either side, as Holds answers it directly
    {"Qty < 500"},
    {"500 >= Qty"},
    {"Small <> 3"},
    {"Big = 7"},
    {"Small < W"},
    {"Big >= Qty"},
    {"Qty * 2 = Small + Small"},
    {"Price < 50"},
    {"Price = Qty"},
    {"Price > Big"},
    {"Price <> Price"},
    {"Amount > 12"},
    {"Amount = Qty"},
    {"Amount < Price"},
    {"Born < '2001-03-02'"},
    {"Born = Born"},
    {"At >= '10:00'"},
    {"Stamp > '2001-03-01 09:59'"},
    {"Born < Stamp"},
    {"Name = 'Smith'"},
    {"Name <> Categories"},
    {"Name <= Categories"},
    {"Name < 'Sm'"},
    {"Name >= ''"},
    {"Approved = True"},
    {"Approved <> Approved"},
    {"Raw = Raw"},
    {"Qty = NULL"},
    {"Name < NULL"},
    {"Price >= NULL OR Qty <> NULL"},
    // AND, OR, NOT and the NULL tests
    {"Qty > 1 AND Qty < 3"},
    {"Approved AND Qty > 1"},
    {"Qty > 1 AND Approved"},
    {"Approved OR Small = 7"},
    {"Small = 7 OR Approved"},
    {"Approved OR Approved"},
    {"NOT Approved"},
    {"NOT (Qty > 1)"},
    {"NOT Approved OR Name IS NULL AND Price > 1"},
    {"Qty IS NULL"},
    {"Name IS NOT NULL"},
    {"Price * Price > 1 OR Qty = 2"},
    {"Qty = 2 OR Price * Price > 1"},
    // LIKE, BETWEEN and IN
    {"Name LIKE 'Sm%'"},
    {"Name LIKE '%mith'"},
    {"Name LIKE 'S_ith'"},
    {"Name NOT LIKE 'x%'"},
    {"Name LIKE ''"},
    {"Name LIKE 'Smith%%'"},
    {"Name LIKE '%'"},
    {"Name LIKE 'a%a'"},
    {"Name LIKE '%a%b%'"},
    {"Name LIKE 'abcdefghijklmnopqrst%'"},
    {"Name LIKE 'abcdefghijklmnopqrstu'"},
    {"Name LIKE Categories"},
    {"Categories NOT LIKE Name"},
    {"Qty BETWEEN 1 AND 2"},
    {"Qty NOT BETWEEN 3 AND 4"},
    {"Price BETWEEN Qty AND Big"},
    {"Name BETWEEN 'A' AND 'T'"},
    {"Born BETWEEN '2001-01-01' AND '2001-12-31'"},
    {"Qty IN (1, 2, 3)"},
    {"Qty NOT IN (1, 3)"},
    {"Name IN ('Jones', 'Smith')"},
    {"Price IN (Qty, Small, 2.5)"},
    // left to the general evaluator
    {"UPPER(Name) = 'SMITH'", false},
    {"Notes LIKE '%brown%'", false},
    {"LENGTH(Name) > 3 AND Qty > 1", false},
};

void ExpectSame(const EvaluationOutcome& plan, const EvaluationOutcome& general) {
    EXPECT_EQ(plan.Error, general.Error);
    if (plan.Error || general.Error) return;
    EXPECT_EQ(plan.IsNull, general.IsNull);
    EXPECT_EQ(plan.Type, general.Type);
    EXPECT_EQ(plan.SubType, general.SubType);
    EXPECT_EQ(plan.Scale, general.Scale);
    EXPECT_EQ(plan.Size, general.Size);
    EXPECT_EQ(plan.Bytes, general.Bytes);
    EXPECT_EQ(plan.Holds, general.Holds);
}

class FilterPlanTest : public ::testing::Test {
  protected:
    // A filter's check expands a bare boolean under AND, OR and NOT into "= True"; without
    // that, as SQL checks them, the right operand of AND and OR may be a NULL column.
    static ExpressionTree ParseAndCheck(FilterRoad& road, std::string_view text,
                                        bool expandBooleans) {
        return ParseAndCheckFilter(text, &road.Binder, {OSTRIM_INVALIDFILTER, {}, "t"},
                                   {.ExpandBooleans = expandBooleans, .BooleanRoot = false});
    }

    FlatLayout layout;
    FlatReader reader{layout};

    // Every case over the records, the plan against the general evaluator: values, NULLs
    // and error codes alike; then the filter evaluator against the reusable evaluator.
    void ExpectPlanEqualsGeneral(FilterRoad& road, const std::vector<std::vector<uint8_t>>& rows,
                                 PrepareOptions options = {}, bool expandBooleans = true) {
        for (const PlanCase& c : kCases) {
            SCOPED_TRACE(std::string(c.Text));
            ExpressionTree checked, prepared;
            try {
                checked = ParseAndCheck(road, c.Text, expandBooleans);
                prepared = PrepareExpression(*checked, &reader, options, road.Locale);
            } catch (const EOSTRIMEngineError& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            std::unique_ptr<FilterPlan> plan = FilterPlan::Compile(*prepared, reader, road.Locale);
            EXPECT_EQ(plan != nullptr, c.Planned);
            FilterEvaluator filter(*prepared, &reader, road.Locale);
            ExpressionEvaluator reused(&reader, road.Locale);
            for (const std::vector<uint8_t>& row : rows) {
                const EvaluationOutcome general =
                    EvaluationOutcome::OfGeneral(*prepared, row.data(), reader, road.Locale);
                if (plan) ExpectSame(EvaluationOutcome::OfPlan(*plan, row.data()), general);
                // Holds only for the filters: the others are not booleans to the type check.
                if (checked->DataType != ftBoolean) continue;
                const uint16_t error = ErrorCodeOf([&] { reused.Holds(*prepared, row.data()); });
                EXPECT_EQ(ErrorCodeOf([&] { filter.Holds(row.data()); }), error);
                if (!error) {
                    EXPECT_EQ(filter.Holds(row.data()), reused.Holds(*prepared, row.data()));
                }
                if (::testing::Test::HasFailure()) return;  // one record is enough to show it
            }
            if (plan && checked->DataType == ftBoolean) ExpectFirstHoldingAsHolds(*plan, rows);
            if (::testing::Test::HasFailure()) return;
        }
    }

    // The rows laid end to end and walked as a scan walks them, each time from the row
    // after the last found, over the whole rest and over a few rows at a time: the first
    // row Holds is true for, or the error of a row asked before it.
    static void ExpectFirstHoldingAsHolds(FilterPlan& plan,
                                          const std::vector<std::vector<uint8_t>>& rows) {
        const size_t size = rows.front().size();
        std::vector<uint8_t> block;
        for (const std::vector<uint8_t>& row : rows)
            block.insert(block.end(), row.begin(), row.end());
        for (const size_t window : {rows.size(), size_t(3)}) {
            SCOPED_TRACE(window);
            for (size_t start = 0; start < rows.size();) {
                const size_t count = std::min(window, rows.size() - start);
                size_t expected = count;
                uint16_t error = 0;
                for (size_t i = 0; i < count && expected == count && !error; ++i) {
                    bool holds = false;
                    error = ErrorCodeOf([&] { holds = plan.Holds(rows[start + i].data()); });
                    if (holds || error) expected = i;
                }
                size_t found = count;
                EXPECT_EQ(ErrorCodeOf([&] {
                              found = plan.FirstHolding(block.data() + start * size, size, count);
                          }),
                          error);
                if (!error) {
                    EXPECT_EQ(found, expected) << "from row " << start;
                }
                if (::testing::Test::HasFailure()) return;
                start += std::min(expected + 1, count);
            }
        }
    }

    std::vector<std::vector<uint8_t>> Rows(int count) {
        RecordMaker maker(layout);
        std::vector<std::vector<uint8_t>> rows;
        rows.push_back(std::vector<uint8_t>(layout.RecordSize(), 0));  // every field NULL
        for (int i = 1; i < count; ++i) rows.push_back(maker.Make());
        return rows;
    }
};

TEST_F(FilterPlanTest, EqualsTheGeneralEvaluatorOverRandomRecordsInByteOrder) {
    FilterRoad road;
    ExpectPlanEqualsGeneral(road, Rows(400));
    ExpectPlanEqualsGeneral(road, Rows(200), {}, false);
}

// Under a collated locale texts compare through the collator and LIKE by its character
// ranks; prepared without regard to case, = and <> against a constant become prefix
// comparisons that ignore it.
TEST_F(FilterPlanTest, EqualsTheGeneralEvaluatorUnderACollatedLocaleAndWithoutCase) {
    FilterRoad road;
    road.Locale = EngineLocale{1031, 0};
    ExpectPlanEqualsGeneral(road, Rows(150));
    FilterRoad plain;
    ExpectPlanEqualsGeneral(plain, Rows(150), {.CaseInsensitive = true});
}

// What the plan leaves alone: a parameter's value may change between runs, a column
// without a fixed place has none to read, and a chain too deep to compile goes to the
// general evaluator, which walks it in a loop.
TEST_F(FilterPlanTest, ParametersPlacelessColumnsAndDeepChainsAreLeftToTheGeneralEvaluator) {
    FilterRoad road;
    exptest::FakeReader placeless;
    ExpressionTree qty = road.ParseAndCheck("Qty > 1");
    EXPECT_EQ(FilterPlan::Compile(*qty, placeless, road.Locale), nullptr);
    EXPECT_NE(FilterPlan::Compile(*qty, reader, road.Locale), nullptr);

    ExpressionTree param = road.ParseAndCheck("Qty > ?", epfExtendedPredicates | epfParameters);
    EXPECT_EQ(FilterPlan::Compile(*param, reader, road.Locale), nullptr);

    std::string chain = "Qty = 0";
    for (int i = 1; i <= FilterPlan::kMaxDepth + 1; ++i) chain += " OR Qty = " + std::to_string(i);
    ExpressionTree deep = road.ParseAndCheck(chain);
    EXPECT_EQ(FilterPlan::Compile(*deep, reader, road.Locale), nullptr);
    FilterEvaluator filter(*deep, &reader, road.Locale);
    EXPECT_FALSE(filter.Planned());
    std::vector<uint8_t> row(layout.RecordSize(), 0);
    row[layout.Offset(5)] = 1;  // Qty
    StoreLE<int32_t>(row.data() + layout.Offset(5) + 1, 150);
    EXPECT_TRUE(filter.Holds(row.data()));
    StoreLE<int32_t>(row.data() + layout.Offset(5) + 1, 5000);
    EXPECT_FALSE(filter.Holds(row.data()));
}

// The right operand of AND and OR decides first, and what it decides leaves the left
// unevaluated: an error the left would raise is never raised.
TEST_F(FilterPlanTest, AndAndOrSkipTheLeftWhenTheRightDecides) {
    FilterRoad road;
    std::vector<uint8_t> row(layout.RecordSize(), 0);
    row[layout.Offset(6)] = 1;  // Price, large enough that its square overflows
    StoreLE<double>(row.data() + layout.Offset(6) + 1, 1e308);
    for (const auto& [text, holds, error] :
         std::initializer_list<std::tuple<std::string_view, bool, uint16_t>>{
             {"Price * Price > 1 AND Qty = 2", false, 0},
             {"Price * Price > 1 OR Price > 2", true, 0},
             {"Price * Price > 1 OR Qty = 2", false, OSTRIM_FLDLIMIT},
         }) {
        SCOPED_TRACE(std::string(text));
        ExpressionTree tree = road.ParseAndCheck(text);
        FilterEvaluator filter(*tree, &reader, road.Locale);
        ASSERT_TRUE(filter.Planned());
        EXPECT_EQ(ErrorCodeOf([&] { filter.Holds(row.data()); }), error);
        if (!error) {
            EXPECT_EQ(filter.Holds(row.data()), holds);
        }
    }
}

}  // namespace
}  // namespace ostrim
