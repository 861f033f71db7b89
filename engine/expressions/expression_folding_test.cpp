/*
 * Checks condition preparation from the outside: text is parsed and checked through FilterRoad,
 * prepared, and the result judged by its shape, by its answers on records and by what is left in
 * the node pool. The shape table compares the prepared root and its dumped operand with expected
 * values, while the range and BCD tests evaluate the checked and the prepared tree on the same
 * record and want the same answer from both. The remaining tests call the wildcard check and the
 * tree edits directly, and make a constant overflow to see that a failed preparation keeps no
 * node.
 */
#include "expression_folding.h"

#include <gtest/gtest.h>

#include <string>

#include "expression_test_support.h"
#include "expression_test_table.h"

namespace ostrim {
namespace {

using exptest::DumpTree;
using exptest::FakeRecord;
using exptest::FilterRoad;

// One row of the shape table. Prefix is the number of characters to compare, 2 for 'Sm*', and 0
// where the whole text counts, so 'Smith' under kCI is a prefix comparison with Prefix 0. For a
// predicate root Right is not looked at.
struct PreparedCase {
    std::string_view Text;
    PrepareOptions Options;
    uint8_t Kind;  // of the root
    uint8_t Code;
    int32_t Prefix;
    uint8_t CaseInsensitive;
    std::string_view Right;  // the root's right operand (or its pattern) as dumped
};

// The option not named keeps its default of false, so kCI still honours a trailing wildcard: 'Sm*'
// under it gives Prefix 2 and the case flag together.
constexpr PrepareOptions kPlain{}, kCI{.CaseInsensitive = true}, kNPC{.NoPartialCompare = true};

// The rows fix the line between what is rewritten and what stays. 'Sm**' loses its whole run and
// becomes Sm with size 3, two characters and the ending zero, while a star elsewhere remains text.
// Against Qty, 2.0 becomes the integer 2 because nothing is lost, but 2.5 stays a float.
TEST(ExpressionFolding, ShapesOfPreparedComparisons) {
    const PreparedCase cases[] = {
        {"Name = 'Sm*'", kPlain, enkPrefixCompare, eocEqual, 2, 0, R"({5,0,"Sm*",1,3 q' v=Sm})"},
        {"Name = 'Sm**'", kPlain, enkPrefixCompare, eocEqual, 2, 0, R"({5,0,"Sm**",1,3 q' v=Sm})"},
        {"Name = 'Sm*'", kCI, enkPrefixCompare, eocEqual, 2, 1, R"({5,0,"Sm*",1,3 q' v=Sm})"},
        {"Name = 'Sm*'", kNPC, enkPrefixCompare, eocEqual, 0, 0, R"({5,0,"Sm*",1,4 q' v=Sm*})"},
        {"Name = 'Smith'", kCI, enkPrefixCompare, eocEqual, 0, 1,
         R"({5,0,"Smith",1,6 q' v=Smith})"},
        {"Name <> 'Sm*'", kPlain, enkPrefixCompare, eocNotEqual, 2, 0,
         R"({5,0,"Sm*",1,3 q' v=Sm})"},
        {"Name = '*th'", kPlain, enkBinary, eocEqual, 0, 0, R"({5,0,"*th",1,4 q' v=*th})"},
        {"Name = 'S*h'", kPlain, enkBinary, eocEqual, 0, 0, R"({5,0,"S*h",1,4 q' v=S*h})"},
        {"Name LIKE 'Sm%'", kPlain, enkPrefixCompare, eocEqual, 2, 0, R"({5,0,"Sm%",1,3 q' v=Sm})"},
        {"Name NOT LIKE 'Sm%'", kPlain, enkPrefixCompare, eocNotEqual, 2, 0,
         R"({5,0,"Sm%",1,3 q' v=Sm})"},
        {"Name LIKE 'S_m%'", kPlain, enkPredicate, eocLike, 0, 0, ""},
        {"Name LIKE '%mith'", kPlain, enkPredicate, eocLike, 0, 0, ""},
        {"Name LIKE 'S%h'", kPlain, enkPredicate, eocLike, 0, 0, ""},
        {"UPPER(Name) = UPPER('smith')", kPlain, enkBinary, eocEqual, 0, 1,
         R"({5,0,"UPPER",1,6 v=SMITH})"},
        {"UPPER(Name) = UPPER('smith')", kCI, enkPrefixCompare, eocEqual, 0, 1,
         R"({5,0,"UPPER",1,6 v=SMITH})"},
        {"LOWER(Name) = UPPER('smith')", kPlain, enkBinary, eocEqual, 0, 0,
         R"({5,0,"UPPER",1,6 v=SMITH})"},
        {"Qty > 2 + 3", kPlain, enkBinary, eocGreater, 0, 0, R"({5,0,"+",6,4 v=5})"},
        {"Qty = 2.0", kPlain, enkBinary, eocEqual, 0, 0, R"({5,0,"2.0",6,4 v=2})"},
        {"Price > 2", kPlain, enkBinary, eocGreater, 0, 0, R"({5,0,"2",7,8 v=2})"},
        {"Born = CAST('2001-03-01' AS TIMESTAMP)", kPlain, enkBinary, eocEqual, 0, 0,
         R"({5,0,"CAST",2,4 v=730545})"},
        // Constants the column's type cannot hold exactly keep their own type.
        {"Qty = 2.5", kPlain, enkBinary, eocEqual, 0, 0, R"({5,0,"2.5",7,8 v=2.5})"},
        {"Small = 70000", kPlain, enkBinary, eocEqual, 0, 0, R"({5,0,"70000",6,4 v=70000})"},
        {"W > -1", kPlain, enkBinary, eocGreater, 0, 0, R"({5,0,"-",6,4 v=-1})"},
        {"Born < CAST('2001-03-01 10:00' AS TIMESTAMP)", kPlain, enkBinary, eocLess, 0, 0,
         R"({5,0,"CAST",11,8 v=63119124000000})"},
        // A decimal the BCD column holds becomes a BCD; one it does not hold stays a float.
        {"Amount = 12.34", kPlain, enkBinary, eocEqual, 0, 0, R"({5,0,"12.34",8,34 sc=2})"},
        {"Amount <= 1.1", kPlain, enkBinary, eocLessOrEqual, 0, 0, R"({5,0,"1.1",8,34 sc=2})"},
        {"Amount = 12.345", kPlain, enkBinary, eocEqual, 0, 0,
         R"({5,0,"12.345",7,8 v=12.345000000000001})"},
        {"Amount = 12.34567", kPlain, enkBinary, eocEqual, 0, 0,
         R"({5,0,"12.34567",7,8 v=12.34567})"},
        {"Rate = 12.3457", kPlain, enkBinary, eocEqual, 0, 0, R"({5,0,"12.3457",8,34 sc=4})"},
        {"Rate = 12.34567", kPlain, enkBinary, eocEqual, 0, 0,
         R"({5,0,"12.34567",7,8 v=12.34567})"},
    };
    for (const PreparedCase& c : cases) {
        // The text alone does not identify a row, since Name = 'Sm*' occurs with three different
        // options; the suffix tells them apart in a failure.
        SCOPED_TRACE(std::string(c.Text) + (c.Options.CaseInsensitive    ? " (ci)"
                                            : c.Options.NoPartialCompare ? " (npc)"
                                                                         : ""));
        FilterRoad road;
        ExpressionTree checked = road.ParseAndCheck(c.Text);
        // Kept as text because the same tree is dumped again after preparing: a preparation that
        // folded in place would show as a difference.
        const std::string before = DumpTree(checked.Get());
        ExpressionTree p = road.Prepare(*checked, c.Options);
        EXPECT_EQ(DumpTree(checked.Get()), before) << "the checked tree stays as it was";
        EXPECT_EQ(p->Kind, c.Kind);
        EXPECT_EQ(p->Code, c.Code);
        EXPECT_EQ(p->PrefixLength, c.Prefix);
        EXPECT_EQ(p->CaseInsensitive, c.CaseInsensitive);
        // A predicate keeps its operands in Arguments, the column and then the pattern, and has no
        // Left. A comparison uses Left and Right and must have no arguments left over, also when
        // it was made from a LIKE.
        if (c.Kind == enkPredicate) {
            EXPECT_EQ(p->Arguments.size(), 2u);
            EXPECT_EQ(p->Left, nullptr);
        } else {
            EXPECT_TRUE(p->Arguments.empty());
            EXPECT_EQ(DumpTree(p->Right), c.Right);
        }
    }
}

// The records of a one-field table holding each value of a type, run through the filter
// folded and unfolded: both must pass exactly the records the comparison means.
template <class T>
void ExpectFoldedAgrees(std::string_view field, std::string_view text, T low, T high,
                        bool (*means)(T)) {
    FilterRoad road;
    ExpressionTree checked = road.ParseAndCheck(text);
    ExpressionTree prepared = road.Prepare(*checked);
    FakeRecord record = FakeRecord::AllNull();
    // The counter is 64 bits wide and the exit test follows the body, so high itself is tried. A
    // uint16_t counter running while v <= 65535 would wrap to 0 and not end.
    for (int64_t v = low;; ++v) {
        record.Set<T>(field, static_cast<T>(v));
        const bool folded = road.Evaluate(*prepared, record);
        // The folded answer is held against the meaning, then the unfolded one against the folded,
        // which ties all three together. ASSERT leaves the helper at the first bad value instead
        // of reporting up to 65536 of them.
        ASSERT_EQ(folded, means(static_cast<T>(v))) << text << " at " << v;
        ASSERT_EQ(road.Evaluate(*checked, record), folded) << text << " at " << v;
        if (v == static_cast<int64_t>(high)) break;
    }
}

TEST(ExpressionFolding, ConstantsOutsideTheColumnsTypeKeepTheirMeaning) {
    // Squeezed into the column's 16 bits, -1 would read as 65535 and W > -1 would hold for no
    // record.
    ExpectFoldedAgrees<uint16_t>("W", "W > -1", 0, 65535, [](uint16_t) { return true; });
    ExpectFoldedAgrees<uint16_t>("W", "W <= 65535.5", 0, 65535, [](uint16_t) { return true; });
    // Cut to 16 bits, 70000 would be 4464, and the record holding 4464 would match.
    ExpectFoldedAgrees<int16_t>("Small", "Small = 70000", -32768, 32767,
                                [](int16_t) { return false; });
    ExpectFoldedAgrees<int16_t>("Small", "Small < 70000", -32768, 32767,
                                [](int16_t) { return true; });
    ExpectFoldedAgrees<int32_t>("Qty", "Qty = 2.5", -3, 5, [](int32_t) { return false; });
    // The list mixes a constant the column cannot hold with one it can: 3 must still match, and
    // 2.5 must not pull in 2.
    ExpectFoldedAgrees<int32_t>("Qty", "Qty IN (2.5, 3)", -3, 5, [](int32_t v) { return v == 3; });
    // Truncated bounds would be 1 and 2 and would let 1 through.
    ExpectFoldedAgrees<int32_t>("Qty", "Qty BETWEEN 1.5 AND 2.5", -3, 5,
                                [](int32_t v) { return v == 2; });
    // 4294967298 is 2 to the power 32 plus 2, so a constant cut to its low 32 bits would be 2 and
    // would let 3, 4 and 5 pass.
    ExpectFoldedAgrees<int32_t>("Qty", "Qty > 4294967298", -3, 5, [](int32_t) { return false; });

    // A date field against a timestamp past midnight: 1 March is before 10:00 that day.
    FilterRoad road;
    // Brought down to a date, the constant would lose its ten hours, the two days would be equal
    // and < would fail.
    ExpressionTree checked = road.ParseAndCheck("Born < CAST('2001-03-01 10:00' AS TIMESTAMP)");
    ExpressionTree prepared = road.Prepare(*checked);
    const FakeRecord fixture = FakeRecord::Fixture();
    EXPECT_TRUE(road.Evaluate(*prepared, fixture));
    EXPECT_TRUE(road.Evaluate(*checked, fixture));
}

// Amount is a BCD of two places. Decimals that binary cannot hold meet it at four places,
// folded or not; a constant with more places than the column keeps its own value.
TEST(ExpressionFolding, BcdColumnAgainstDecimalConstants) {
    // Amounts are in ten-thousandths, so 12.34 is 123400. The sum 0.1 + 0.2 is not exactly 0.3 in
    // binary; at four places it is 3000 and matches.
    const struct {
        std::string_view Text;
        Currency Amount;  // x 10000
        bool Expected;
    } cases[] = {
        {"Amount = 12.34", 123400, true},
        {"Amount <= 12.34", 123400, true},
        {"Amount >= 12.34", 123400, true},
        {"Amount < 12.34", 123400, false},
        {"Amount <> 12.34", 123400, false},
        {"Amount IN (12.34)", 123400, true},
        {"Amount IN (1, 12.34)", 123400, true},
        {"Amount NOT IN (12.34)", 123400, false},
        {"Amount BETWEEN 12.34 AND 12.34", 123400, true},
        {"Amount = 1.1", 11000, true},
        {"Amount = 0.1 + 0.2", 3000, true},
        {"Amount = -12.34", -123400, true},
        {"Amount = 12.35", 123400, false},
        {"Amount = 12.345", 123400, false},
        {"Amount = 12.345", 123500, false},
        {"Amount < 12.345", 123400, true},
        {"Amount > 12.345", 123500, true},
        {"Amount IN (12.345)", 123400, false},
        {"Amount = 12.34001", 123400, true},  // the fifth place rounds away
        {"Amount < 12.34006", 123400, true},  // it rounds to 12.3401
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + " on " + std::to_string(c.Amount));
        FilterRoad road;
        ExpressionTree checked = road.ParseAndCheck(c.Text);
        ExpressionTree prepared = road.Prepare(*checked);
        FakeRecord record = FakeRecord::AllNull();
        TBcd bcd;
        CurrencyToBcd(2, bcd, c.Amount);
        record.Set<TBcd>("Amount", bcd);
        EXPECT_EQ(road.Evaluate(*checked, record), c.Expected) << "unprepared";
        EXPECT_EQ(road.Evaluate(*prepared, record), c.Expected) << "prepared";
    }
}

TEST(ExpressionFolding, EndsWithWildcardRun) {
    const struct {
        std::string_view Text;
        bool Expected;
    } cases[] = {{"ab*", true},   {"ab**", true}, {"a*", true}, {"*ab", false}, {"a*b", false},
                 {"a*b*", false}, {"ab", false},  {"", false},  {"*", false}};
    // A run needs an ordinary character before it, which is why the lone * fails.
    for (const auto& c : cases) EXPECT_EQ(EndsWithWildcardRun(c.Text, '*'), c.Expected) << c.Text;
    EXPECT_TRUE(EndsWithWildcardRun("ab%", '%'));
}

TEST(ExpressionFolding, TreeEdits) {
    FilterRoad road;
    ExpressionTree tree = road.ParseAndCheck("5 < Qty");
    // Reversing moves the operands and mirrors the code together, so 5 < Qty becomes Qty > 5.
    // MirrorComparison changes the code alone, which turns that into the different condition Qty <
    // 5.
    ReverseComparison(*tree);
    EXPECT_EQ(tree->Code, eocGreater);
    EXPECT_EQ(tree->Left->ColumnName, "Qty");
    MirrorComparison(*tree);
    EXPECT_EQ(tree->Code, eocLess);
    tree->Code = eocEqual;
    MirrorComparison(*tree);
    EXPECT_EQ(tree->Code, eocEqual);

    // Siblings change places only when the first one named is the right child.
    ExpressionTree chain = road.ParseAndCheck("Qty = 1 AND Small = 2");
    TExpToken* left = chain->Left;
    TExpToken* right = chain->Right;
    // With the left child named first, the first step makes both links point at right; the second
    // then finds the Left link pointing at right and sets it back to left, so nothing has changed.
    ExchangeNodes(*left, *right);
    EXPECT_EQ(chain->Left, left);
    EXPECT_EQ(chain->Right, right);
    ExchangeNodes(*right, *left);
    EXPECT_EQ(chain->Left, right);
    EXPECT_EQ(chain->Right, left);
    ExchangeNodes(*chain, *left);  // the root has no parent: nothing happens
    EXPECT_EQ(chain->Left, right);
}

TEST(ExpressionFolding, EvaluationErrorsLeaveNothingBehind) {
    FilterRoad road;
    // The folded constant overflows the float range half-way through the copy.
    ExpressionTree tree = road.ParseAndCheck("Qty = 1 AND Price = 1e308 * 10 AND Small = 2");
    {
        // Spares enough for the whole preparation, so that a node kept is a spare missing.
        std::vector<TExpToken*> warm;
        // The 64 nodes are all taken before one is given back; taking and returning them in turn
        // could reuse a single node and leave few spares.
        for (int i = 0; i < 64; ++i) warm.push_back(AllocExpToken());
        for (TExpToken*& n : warm) ReleaseExpToken(n);
    }
    // Counted after parsing, so the nodes that tree still holds stay out of both readings.
    const size_t before = ExpTokenPool().SpareCount();
    // Repeating makes a small loss add up: one node kept per failure would show as five missing.
    for (int i = 0; i < 5; ++i) {
        try {
            road.Prepare(*tree);
            ADD_FAILURE() << "prepared";
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_FLDLIMIT);
        }
    }
    EXPECT_EQ(ExpTokenPool().SpareCount(), before);
}

}  // namespace
}  // namespace ostrim
