/*
 * Parses short expressions into trees and checks what the tree operations make of them: freeing
 * into the node pool, ownership, copying, comparison, searches and shape tests. The tests that
 * count exact returns parse first and then empty the pool, so the spare count after a reset is the
 * tree's own node count. Parent links that a check depends on are set by hand.
 */
#include "expression_tree.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine_error.h"
#include "expression_parser.h"
#include "expression_test_support.h"

namespace ostrim {
namespace {

using exptest::DumpTree;

// NextToken reads the first token before ParseExpression starts. The parser ends with this call,
// while the nodes live on in the returned holder.
ExpressionTree Parse(std::string_view text, ExpParseFlags flags = epfExtendedPredicates) {
    TExpressionParser parser;
    parser.ErrorCode = OSTRIM_INVALIDFILTER;
    parser.ContextText = "filter expression";
    parser.SetText(text);
    parser.NextToken();
    return parser.ParseExpression(flags);
}

// Takes every pooled node out, so a test can count what comes back.
struct DrainedPool {
    DrainedPool() {
        while (ExpTokenPool().SpareCount() > 0) Held.push_back(NewExpToken());
    }
    // Keeps the nodes out of the pool until the guard goes; their holders then free them.
    std::vector<ExpressionTree> Held;
};

TEST(ExpressionTree, FreeingReturnsEveryLinkIncludingTheThirdOperandOfIf) {
    // OR, IF, =, a, 1, +, b, c, LOWER, d and e.
    ExpressionTree tree = Parse("IF(a = 1, b + c, LOWER(d)) OR e");  // 11 nodes
    DrainedPool drained;
    // The old stream form keeps IF's operands in Left, Right and Third, not as arguments.
    TExpToken* call = tree->Left;
    call->Left = call->Arguments[0];
    call->Right = call->Arguments[1];
    call->Third = call->Arguments[2];
    // FreeExpression checks only Third against the other links, so an operand left in both Left
    // and Arguments would be pushed twice.
    call->Arguments.clear();
    tree.Reset();
    EXPECT_EQ(ExpTokenPool().SpareCount(), 11u);
    EXPECT_EQ(tree.Get(), nullptr);
}

TEST(ExpressionTree, AThirdLinkThatIsAlsoAnArgumentIsFreedOnce) {
    ExpressionTree tree = Parse("IF(a, b, c)");
    DrainedPool drained;
    // Third is skipped when it is found among the arguments, so IF, a, b and c come back as 4
    // nodes, not 5.
    tree->Third = tree->Arguments[2];
    tree.Reset();
    EXPECT_EQ(ExpTokenPool().SpareCount(), 4u);
}

TEST(ExpressionTree, FreeingAVeryDeepTreeNeedsNoStack) {
    // Built by hand: the parser would refuse a chain this long.
    ExpressionTree tree = NewExpToken();
    TExpToken* tip = tree.Get();
    // With the root this makes 50001 nodes, expected to fill the pool to its capacity, so no
    // drained pool is needed.
    for (int i = 0; i < 50000; ++i) {
        tip->Left = AllocExpToken();
        tip = tip->Left;
    }
    tree.Reset();
    EXPECT_EQ(ExpTokenPool().SpareCount(), TExpTokenStack::kCapacity);
}

TEST(ExpressionTree, HolderMovesAndReleases) {
    ExpressionTree a = Parse("x + 1");
    TExpToken* root = a.Get();
    ExpressionTree b = std::move(a);
    EXPECT_EQ(a.Get(), nullptr);
    EXPECT_EQ(b.Get(), root);
    TExpToken* raw = b.Release();
    EXPECT_FALSE(b);
    FreeExpression(raw);
    EXPECT_EQ(raw, nullptr);
    // The parameter is a non-const reference, so a null has to come in a variable.
    TExpToken* none = nullptr;
    FreeExpression(none);
}

TEST(ExpressionTree, CloneIsDeepAndEqual) {
    ExpressionTree source = Parse("a BETWEEN 1 AND UPPER('x' || b) OR NOT c IS NULL");
    // Gives the copy a Parent to carry over, checked below.
    source->Left->Parent = source.Get();
    ExpressionTree copy = CloneExpression(source.Get());
    EXPECT_EQ(DumpTree(copy.Get()), DumpTree(source.Get()));
    EXPECT_TRUE(SameExpression(copy.Get(), source.Get()));
    EXPECT_NE(copy->Left, source->Left);
    EXPECT_NE(copy->Left->GetArgument(2), source->Left->GetArgument(2));
    EXPECT_EQ(copy->Left->Parent, source.Get());  // parents are set again by type checking
    EXPECT_EQ(CloneExpression(nullptr).Get(), nullptr);
    // Had the copy shared nodes, this would have cleared their links. The copy's Parent now names
    // a freed node and must not be followed.
    source.Reset();
    EXPECT_EQ(copy->Left->GetArgument(2)->Code, eocUpper);  // still whole
}

TEST(ExpressionTree, SameExpression) {
    const struct {
        std::string_view A, B;
        bool Same;
    } cases[] = {
        {"a = 1", "a = 1", true},
        {"a = 1", "a = 2", false},
        {"A = 1", "a = 1", true},
        {"t.a = 1", "T.A = 1", true},
        {"t.a = 1", "u.a = 1", false},
        {"COALESCE(a, b)", "COALESCE(a, b, c)", false},
        {"a + b", "a - b", false},
        {"'x'", "'x '", false},
        {"1", "1.0", false},
        {"a IS NULL", "a = NULL", true},
        {"a = 1", "a = 1 OR b", false},
    };
    for (const auto& c : cases) {
        ExpressionTree a = Parse(c.A), b = Parse(c.B);
        EXPECT_EQ(SameExpression(a.Get(), b.Get()), c.Same) << c.A << " / " << c.B;
    }
    ExpressionTree x = Parse("x");
    EXPECT_TRUE(SameExpression(nullptr, nullptr));
    EXPECT_FALSE(SameExpression(x.Get(), nullptr));
}

TEST(ExpressionTree, Searches) {
    ExpressionTree tree = Parse("1 + UPPER(name)");
    // The constant on the left holds no column, so the search returns to the remembered right
    // operand and finds the argument of UPPER.
    EXPECT_EQ(FindColumnReference(tree.Get()), tree->Right->GetArgument(0));
    EXPECT_TRUE(ContainsColumnReference(tree.Get()));
    ExpressionTree constant = Parse("-1 + LENGTH('abc')");
    EXPECT_EQ(FindColumnReference(constant.Get()), nullptr);
    EXPECT_FALSE(ContainsColumnReference(constant.Get()));
    // The arguments are 3, 2, b, a in that order, so b comes first.
    ExpressionTree list = Parse("3 IN (2, b, a)");
    EXPECT_EQ(FindColumnReference(list.Get())->ColumnName, "b");

    EXPECT_TRUE(ContainsAggregate(Parse("1 + ABS(SUM(a))", epfAggregates).Get()));
    EXPECT_TRUE(ContainsAggregate(Parse("a IN (1, MAX(b))", 4 | epfAggregates).Get()));
    EXPECT_FALSE(ContainsAggregate(Parse("a + ABS(b)").Get()));
}

TEST(ExpressionTree, LogicalShapes) {
    ExpressionTree notOr = Parse("NOT (a OR b)");
    EXPECT_TRUE(IsOrNode(notOr.Get()));
    EXPECT_FALSE(IsAndNode(notOr.Get()));
    EXPECT_TRUE(IsAndNode(Parse("a AND b").Get()));
    EXPECT_FALSE(IsOrNode(Parse("a = b").Get()));

    // Parents as type checking sets them.
    ExpressionTree tree = Parse("NOT (a = 1 AND b = 2)");
    TExpToken* andNode = tree->Left;
    andNode->Parent = tree.Get();
    andNode->Left->Parent = andNode;
    // The walk starts at the node it is given, here the AND, and climbs to the NOT.
    EXPECT_TRUE(HasNotAncestor(andNode->Left->Parent));
    ExpressionTree plain = Parse("IF(a = 1, 1, 2)");
    plain->Arguments[0]->Parent = plain.Get();
    // IF is not a binary node, so the walk stops there.
    EXPECT_FALSE(HasNotAncestor(plain->Arguments[0]->Parent));
    EXPECT_FALSE(HasNotAncestor(nullptr));

    EXPECT_TRUE(IsUpperCall(Parse("UPPER(a)").Get()));
    EXPECT_TRUE(IsCaseFoldedColumn(Parse("LOWER(a)").Get()));
    EXPECT_FALSE(IsCaseFoldedColumn(Parse("LOWER('a')").Get()));
    EXPECT_TRUE(IsTextSearchCall(Parse("TEXTSEARCH('x' IN a)").Get()));
    EXPECT_EQ(AggregateCodeOfName("count"), eocCount);
    EXPECT_EQ(AggregateCodeOfName("RunSum"), eocRunSum);
    // The whole name must match, not just its beginning.
    EXPECT_EQ(AggregateCodeOfName("COUNTS"), eocNone);
}

}  // namespace
}  // namespace ostrim
