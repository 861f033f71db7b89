/*
 * Checks the expression node and its pool through their public interface. The pool cases cover the
 * spare limit and the full reset of a reused node, one on a pool of its own and one on the
 * process-wide pool. The node cases then fix the contract other code builds on: value growth in
 * 256-byte blocks, byte layout, argument slots, shallow assignment, node equality and which
 * strings may name a column.
 */
#include "exp_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "field_types.h"

namespace ostrim {
namespace {

TEST(ExpTokenPool, KeepsAtMostItsCapacityAndIgnoresNull) {
    TExpTokenStack pool;
    std::vector<TExpToken*> taken;
    // An empty pool hands out new nodes, so 261 are out while the spare count stays 0.
    for (size_t i = 0; i < TExpTokenStack::kCapacity + 5; ++i) taken.push_back(pool.Take());
    EXPECT_EQ(pool.SpareCount(), 0u);
    for (TExpToken* n : taken) pool.Give(n);  // the five beyond the cap are freed
    EXPECT_EQ(pool.SpareCount(), TExpTokenStack::kCapacity);
    pool.Give(nullptr);
    EXPECT_EQ(pool.SpareCount(), TExpTokenStack::kCapacity);
    pool.FreeSpares();
    EXPECT_EQ(pool.SpareCount(), 0u);

    TExpToken* none = nullptr;
    ReleaseExpToken(none);
    EXPECT_EQ(none, nullptr);
}

TEST(ExpTokenPool, NodeComesBackFullyReset) {
    // AllocExpToken uses the process-wide pool, so the identity check below needs room there: a
    // full pool would free the node instead of keeping it.
    TExpToken* node = AllocExpToken();
    // 1000 bytes round up to four blocks of 256, which gives the capacity of 1024 checked below
    // and takes the value out of the inline buffer.
    node->SetDataSize(1000);
    std::memset(node->Value(), 0xAB, 1000);
    node->Text = "x";
    node->Kind = enkConstant;
    node->EstimatedCount = 7;
    node->QuoteChar = '"';
    // The node points at itself, so a release that followed its links would come back to the same
    // node.
    node->Left = node->Right = node->Third = node->Parent = node;
    node->SetArgument(2, node);
    EXPECT_EQ(node->ValueCapacity(), 1024);
    TExpToken* same = node;
    ReleaseExpToken(node);
    EXPECT_EQ(node, nullptr);

    TExpToken* again = AllocExpToken();
    ASSERT_EQ(again, same);  // the pool gives back the last node it took
    // The capacity is one block again, so a large value does not stay with a pooled node.
    EXPECT_EQ(again->ValueCapacity(), kExpValueBlock);
    for (int i = 0; i < kExpValueBlock; ++i) ASSERT_EQ(again->Value()[i], 0) << i;
    EXPECT_EQ(again->DataSize, 0);
    EXPECT_EQ(again->Kind, enkNone);
    EXPECT_EQ(again->EstimatedCount, -1);
    EXPECT_EQ(again->EstimatedCost, -1);
    EXPECT_EQ(again->QuoteChar, 0);
    EXPECT_TRUE(again->Text.empty());
    EXPECT_EQ(again->Left, nullptr);
    EXPECT_EQ(again->Right, nullptr);
    EXPECT_EQ(again->Third, nullptr);
    EXPECT_EQ(again->Parent, nullptr);
    EXPECT_EQ(again->ArgumentCount(), 0u);
    ReleaseExpToken(again);
}

TEST(ExpToken, DataSizeGrowsInBlocksAndKeepsContents) {
    TExpToken node;
    node.SetValueString("abc");
    EXPECT_EQ(node.DataSize, 4);
    node.SetDataSize(4);
    EXPECT_EQ(node.ValueString(), "abc");
    // 257 is the first size that needs a second block, so the text has to survive the move to a
    // larger buffer.
    node.SetDataSize(257);
    EXPECT_EQ(node.ValueCapacity(), 512);
    EXPECT_EQ(node.ValueString(), "abc");
    EXPECT_EQ(node.Value()[300], 0);
    node.SetDataSize(3);  // never shrinks
    EXPECT_EQ(node.ValueCapacity(), 512);
    EXPECT_EQ(node.ValueString(), "abc");  // cut at DataSize, no terminator needed
    node.SetDataSize(2);
    EXPECT_EQ(node.ValueString(), "ab");
}

TEST(ExpToken, TypedValuesUseTheStoredLittleEndianLayout) {
    TExpToken node;
    node.SetValueInt32(-2);
    EXPECT_EQ(node.DataSize, 4);
    // -2 is FE FF FF FF with the low byte first.
    EXPECT_EQ(node.Value()[0], 0xFE);
    EXPECT_EQ(node.Value()[3], 0xFF);
    EXPECT_EQ(node.ValueInt32(), -2);
    node.SetValueInt64(INT64_MIN);
    EXPECT_EQ(node.ValueInt64(), INT64_MIN);
    EXPECT_EQ(node.Value()[7], 0x80);
    node.SetValueWord(65535);
    EXPECT_EQ(node.DataSize, 2);
    EXPECT_EQ(node.ValueWord(), 65535);
    node.SetValueFloat(1.5);
    EXPECT_EQ(node.ValueFloat(), 1.5);
    // 1.5 is 3FF8000000000000 in hexadecimal, so its high byte 3F comes last.
    EXPECT_EQ(node.Value()[7], 0x3F);
}

TEST(ExpToken, ArgumentsGrowWithNullsAndReadBeyondTheEndAsNull) {
    TExpToken node, child;
    EXPECT_EQ(node.GetArgument(0), nullptr);
    node.SetArgument(3, &child);
    ASSERT_EQ(node.ArgumentCount(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(node.GetArgument(i), nullptr);
    EXPECT_EQ(node.GetArgument(3), &child);
    EXPECT_EQ(node.GetArgument(4), nullptr);
}

TEST(ExpToken, AssignIsShallowAndLeavesThirdAndStreamPositions) {
    // These nodes live on the stack and link to one another, so destroying a node must not free
    // its children.
    TExpToken source, a, b, c, third, copy;
    source.Text = "f";
    source.Kind = enkFunction;
    source.SetDataSize(600);
    // Byte 599 lies beyond the first block, which shows that the whole buffer is copied and not
    // just the inline part.
    source.Value()[599] = 9;
    source.Left = &a;
    source.Right = &b;
    source.Third = &third;
    source.StreamLeft = 5;
    source.SetArgument(0, &c);
    copy.Assign(source);
    EXPECT_EQ(copy.Text, "f");
    EXPECT_EQ(copy.ValueCapacity(), 768);
    EXPECT_EQ(copy.Value()[599], 9);
    EXPECT_EQ(copy.Left, &a);
    EXPECT_EQ(copy.Right, &b);
    EXPECT_EQ(copy.GetArgument(0), &c);
    EXPECT_EQ(copy.Third, nullptr);
    EXPECT_EQ(copy.StreamLeft, 0);
}

TEST(ExpToken, EqualsNodeComparesNamesIgnoringCaseAndConstantsByValue) {
    TExpToken a, b;
    a.Kind = b.Kind = enkColumn;
    a.ColumnName = "Title";
    b.ColumnName = "TITLE";
    a.TableName = "t";
    b.TableName = "T";
    EXPECT_TRUE(a.EqualsNode(b));
    b.ColumnName = "Titles";
    EXPECT_FALSE(a.EqualsNode(b));

    TExpToken x, y;
    x.Kind = y.Kind = enkConstant;
    x.DataType = y.DataType = ftInteger;
    x.SetValueInt32(1);
    y.SetValueInt32(1);
    y.Value()[10] = 5;  // beyond DataSize: not compared
    EXPECT_TRUE(x.EqualsNode(y));
    y.SetValueInt32(2);
    EXPECT_FALSE(x.EqualsNode(y));
    y.SetValueInt32(1);
    // The value bytes match again here, so only the null flag makes the nodes differ.
    y.IsNull = 1;
    EXPECT_FALSE(x.EqualsNode(y));
}

TEST(ExpToken, StringsNameColumnsOnlyAsTheCallerAllows) {
    TExpToken single, dbl, param, empty, star;
    for (TExpToken* n : {&single, &dbl, &param, &empty, &star}) {
        n->Kind = enkConstant;
        n->Text = "Title";
        n->QuoteChar = '\'';
    }
    dbl.QuoteChar = '"';
    param.IsParameter = 1;
    empty.Text = "";
    star.Text = "*";
    using B = StringColumnBinding;
    // Each refusal of param, empty and star uses AnyQuote, the choice that accepts the otherwise
    // equal single, so the one changed field must be the cause.
    EXPECT_FALSE(MayNameColumn(single, B::Never));
    EXPECT_TRUE(MayNameColumn(single, B::AnyQuote));
    EXPECT_FALSE(MayNameColumn(single, B::DoubleQuoteOnly));
    EXPECT_TRUE(MayNameColumn(dbl, B::DoubleQuoteOnly));
    EXPECT_FALSE(MayNameColumn(param, B::AnyQuote));
    EXPECT_FALSE(MayNameColumn(empty, B::AnyQuote));
    EXPECT_FALSE(MayNameColumn(star, B::AnyQuote));
}

}  // namespace
}  // namespace ostrim
