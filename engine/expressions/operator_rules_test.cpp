#include "operator_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "expression_tree.h"
#include "field_types.h"

namespace ostrim {
namespace {

// The operand kinds of the golden tables, in their column order: every type code 0..18,
// with a memo BLOB beside the plain BLOB and a money float beside the plain float.
struct Kind {
    uint8_t Type;
    uint8_t SubType;
};
constexpr Kind kKinds[] = {
    {0, 0},  {1, 0},  {2, 0},        {3, 0},  {3, fstMemo}, {4, 0},  {5, 0},
    {6, 0},  {7, 0},  {7, fstMoney}, {8, 0},  {9, 0},       {10, 0}, {11, 0},
    {12, 0}, {13, 0}, {14, 0},       {15, 0}, {16, 0},      {17, 0}, {18, 0},
};
constexpr size_t kKindCount = std::size(kKinds);
// Row labels, for messages.
constexpr const char* kKindNames[] = {
    "null",    "string", "date",  "blob",     "memo",  "boolean", "smallint",
    "integer", "float",  "money", "bcd",      "bytes", "time",    "timestamp",
    "word",    "13",     "14",    "varbytes", "16",    "17",      "largeint",
};

// A cell: '.' refused; otherwise the result type's letter, upper case when the result has
// a subtype (memo for BLOBs, money for numbers). 'Z' is no result type with a memo
// subtype.
char TypeLetter(uint8_t type) {
    switch (type) {
        case 0:
            return '0';
        case 1:
            return 's';
        case 2:
            return 'd';
        case 3:
            return 'b';
        case 4:
            return 'o';
        case 5:
            return 'h';
        case 6:
            return 'i';
        case 7:
            return 'f';
        case 8:
            return 'c';
        case 9:
            return 'y';
        case 10:
            return 't';
        case 11:
            return 'p';
        case 12:
            return 'w';
        case 15:
            return 'v';
        case 18:
            return 'l';
        default:
            return '?';
    }
}

char BinaryCell(ExpOperatorCode code, const Kind& l, const Kind& r) {
    if (!IsOperatorTypeCompatible(code, l.Type, l.SubType, r.Type, r.SubType)) return '.';
    const uint8_t type = GetBinaryResultType(code, l.Type, r.Type);
    const uint8_t subType = GetBinaryResultSubType(code, l.Type, l.SubType, r.Type, r.SubType);
    if (type == 0 && subType != 0) return 'Z';
    const char letter = TypeLetter(type);
    return subType != 0 ? char(std::toupper(letter)) : letter;
}

using Table = const char* const[kKindCount];

void ExpectBinaryTable(ExpOperatorCode code, const Table& golden) {
    for (size_t row = 0; row < kKindCount; ++row) {
        std::string actual;
        for (const Kind& right : kKinds) actual += BinaryCell(code, kKinds[row], right);
        EXPECT_EQ(actual, golden[row]) << "operator " << int(code) << ", left " << kKindNames[row];
    }
}

// Columns: 0 1 2 3 M 4 5 6 7 $ 8 9 10 11 12 13 14 15 16 17 18 (M memo BLOB, $ money float).
constexpr const char* kNone = ".....................";

TEST(OperatorRules, EqualityGolden) {
    const char* const numeric = "o.....ooooo...o.....o";
    const Table golden = {
        kNone,                    // null
        "oo..o................",  // string
        "o.o..........o.......",  // date
        "o....................",  // blob
        "oo..o................",  // memo
        "o....o...............",  // boolean
        numeric,                  // smallint
        numeric,                  // integer
        numeric,                  // float
        numeric,                  // money
        numeric,                  // bcd
        "o..........o.........",  // bytes
        "o...........o........",  // time
        "o.o..........o.......",  // timestamp
        numeric,                  // word
        kNone,
        kNone,
        kNone,  // varbytes
        kNone,
        kNone,
        numeric,  // largeint
    };
    ExpectBinaryTable(eocEqual, golden);
    ExpectBinaryTable(eocNotEqual, golden);
}

TEST(OperatorRules, OrderingGolden) {
    const char* const numeric = "o.....ooooo...o.....o";
    const Table golden = {
        kNone,
        "oo..o................",  // string
        "o.o..........o.......",  // date
        "o....................",  // blob
        "oo..o................",  // memo
        kNone,                    // boolean
        numeric,
        numeric,
        numeric,
        numeric,
        numeric,
        kNone,                    // bytes
        "o...........o........",  // time
        "o.o..........o.......",  // timestamp
        numeric,
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        numeric,
    };
    for (ExpOperatorCode code : {eocGreater, eocLess, eocGreaterOrEqual, eocLessOrEqual})
        ExpectBinaryTable(code, golden);
}

TEST(OperatorRules, AndOrGolden) {
    Table golden = {kNone, kNone, kNone, kNone, kNone, "o....o...............",
                    kNone, kNone, kNone, kNone, kNone, kNone,
                    kNone, kNone, kNone, kNone, kNone, kNone,
                    kNone, kNone, kNone};
    ExpectBinaryTable(eocAnd, golden);
    ExpectBinaryTable(eocOr, golden);
}

TEST(OperatorRules, AddGolden) {
    const char* const integerLike = "0.d...iifFc.tpi.....l";
    const Table golden = {
        kNone,
        "0s..B................",  // string
        "0.....dd......d.....d",  // date
        "Z....................",  // blob
        "ZB..B................",  // memo
        kNone,                    // boolean
        integerLike,              // smallint
        integerLike,              // integer
        "0.....fffFf...f.....f",  // float
        "0.....FFFFF...F.....F",  // money
        "0.....ccfFc...c.....c",  // bcd
        kNone,                    // bytes
        "0.....tt......t.....t",  // time
        "0.....pp......p.....p",  // timestamp
        integerLike,              // word
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        "0.d...llfFc.tpl.....l",  // largeint
    };
    ExpectBinaryTable(eocAdd, golden);
}

TEST(OperatorRules, SubtractGolden) {
    const char* const integerLike = "0.....iiffc...i.....l";
    const Table golden = {
        kNone,
        kNone,                    // string
        "0.i...dd......d.....d",  // date
        kNone,                    // blob
        kNone,                    // memo
        kNone,                    // boolean
        integerLike,
        integerLike,
        "0.....fffff...f.....f",  // float
        "0.....FFFFF...F.....F",  // money
        "0.....ccffc...c.....c",  // bcd
        kNone,                    // bytes
        "0.....tt....i.t.....t",  // time
        "0.i...pp....ifp.....p",  // timestamp
        integerLike,              // word
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        "0.....llffc...l.....l",  // largeint
    };
    ExpectBinaryTable(eocSubtract, golden);
}

TEST(OperatorRules, MultiplyGolden) {
    const char* const integerLike = "0.....iifFc...i.....l";
    const Table golden = {
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        integerLike,
        integerLike,
        "0.....fffFf...f.....f",  // float
        "0.....FFFFF...F.....F",  // money
        "0.....ccfFc...c.....c",  // bcd
        kNone,
        kNone,
        kNone,
        integerLike,  // word
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        "0.....llfFc...l.....l",  // largeint
    };
    ExpectBinaryTable(eocMultiply, golden);
}

TEST(OperatorRules, DivideGolden) {
    const char* const whole = "0.....ffffc...f.....f";
    const Table golden = {
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        whole,
        whole,
        "0.....fffff...f.....f",  // float
        "0.....FFFFF...F.....F",  // money
        "0.....ccffc...c.....c",  // bcd
        kNone,
        kNone,
        kNone,
        whole,  // word
        kNone,
        kNone,
        kNone,
        kNone,
        kNone,
        whole,  // largeint
    };
    ExpectBinaryTable(eocDivide, golden);
}

TEST(OperatorRules, UnaryGolden) {
    const auto row = [](ExpOperatorCode code) {
        std::string cells;
        for (const Kind& k : kKinds) {
            if (!IsUnaryOperatorTypeCompatible(code, k.Type)) {
                cells += '.';
                continue;
            }
            const char letter = TypeLetter(GetUnaryResultType(code, k.Type));
            cells += GetUnaryResultSubType(code, k.Type, k.SubType) != 0
                         ? char(std::toupper(letter))
                         : letter;
        }
        return cells;
    };
    for (ExpOperatorCode code : {eocNot, eocIsNull, eocIsNotNull})
        EXPECT_EQ(row(code), ".....o...............") << int(code);
    EXPECT_EQ(row(eocNegate), "0.d...hifFc.tp......l");
    EXPECT_EQ(row(eocUnaryPlus), "0.d...hifFc.tpw.....l");
    EXPECT_FALSE(IsUnaryOperatorTypeCompatible(eocAdd, ftInteger));
}

TEST(OperatorRules, OtherCodesAcceptNothing) {
    for (ExpOperatorCode code : {eocNone, eocNot, eocLike, eocUpper, eocSum})
        for (const Kind& l : kKinds)
            for (const Kind& r : kKinds)
                EXPECT_FALSE(IsOperatorTypeCompatible(code, l.Type, l.SubType, r.Type, r.SubType));
}

TEST(OperatorRules, ResultShapes) {
    struct Case {
        const char* Name;
        ExpOperatorCode Code;
        TValueShape Left, Right, Before, Expected;
    };
    const Case cases[] = {
        {"strings of sizes 11 and 21 concatenate into 31",
         eocAdd,
         {ftString, 0, 11, 0},
         {ftString, 0, 21, 0},
         {},
         {ftString, 0, 31, 0}},
        {"string and memo give a memo BLOB",
         eocAdd,
         {ftString, 0, 5, 0},
         {ftBlob, fstMemo, 100, 0},
         {},
         {ftBlob, fstMemo, 104, 0}},
        {"an empty size still leaves room for the terminator",
         eocAdd,
         {ftString, 0, 0, 0},
         {ftString, 0, 0, 0},
         {},
         {ftString, 0, 1, 0}},
        {"comparisons are 2-byte booleans",
         eocLess,
         {ftString, 0, 11, 0},
         {ftString, 0, 21, 0},
         {},
         {ftBoolean, 0, 2, 0}},
        {"smallint + smallint is a 4-byte integer",
         eocAdd,
         {ftSmallInt, 0, 2, 0},
         {ftSmallInt, 0, 2, 0},
         {},
         {ftInteger, 0, 4, 0}},
        {"BCD takes the larger scale",
         eocAdd,
         {ftBCD, 0, 34, 1},
         {ftBCD, 0, 34, 2},
         {},
         {ftBCD, 0, 34, 2}},
        {"BCD with an integer keeps the BCD scale",
         eocMultiply,
         {ftInteger, 0, 4, 0},
         {ftBCD, 0, 34, 3},
         {},
         {ftBCD, 0, 34, 3}},
        {"float results have no scale",
         eocAdd,
         {ftBCD, 0, 34, 2},
         {ftFloat, 0, 8, 0},
         {},
         {ftFloat, 0, 8, 0}},
        {"money float minus integer stays money",
         eocSubtract,
         {ftFloat, fstMoney, 8, 0},
         {ftInteger, 0, 4, 0},
         {},
         {ftFloat, fstMoney, 8, 0}},
        {"integer minus money has no subtype",
         eocSubtract,
         {ftInteger, 0, 4, 0},
         {ftFloat, fstMoney, 8, 0},
         {},
         {ftFloat, 0, 8, 0}},
        {"date - date is 4-byte days",
         eocSubtract,
         {ftDate, 0, 4, 0},
         {ftDate, 0, 4, 0},
         {},
         {ftInteger, 0, 4, 0}},
        {"timestamp - timestamp is 8-byte milliseconds",
         eocSubtract,
         {ftTimeStamp, 0, 8, 0},
         {ftTimeStamp, 0, 8, 0},
         {},
         {ftFloat, 0, 8, 0}},
        {"largeint + date is a date",
         eocAdd,
         {ftLargeInt, 0, 8, 0},
         {ftDate, 0, 4, 0},
         {},
         {ftDate, 0, 4, 0}},
        {"with the NULL literal there is no type; size and scale stay",
         eocAdd,
         {ftString, 0, 11, 0},
         {ftNone, 0, 0, 0},
         {ftString, 0, 77, 5},
         {ftNone, 0, 77, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TValueShape s = GetBinaryResultShape(c.Code, c.Left, c.Right, c.Before);
        EXPECT_EQ(s.Type, c.Expected.Type);
        EXPECT_EQ(s.SubType, c.Expected.SubType);
        EXPECT_EQ(s.Size, c.Expected.Size);
        EXPECT_EQ(s.Scale, c.Expected.Scale);
    }
}

TEST(OperatorRules, SetBinaryResultTypeSizesTheNodeBuffer) {
    ExpressionTree node = NewExpToken(), left = NewExpToken(), right = NewExpToken();
    node->Code = eocAdd;
    left->DataType = right->DataType = ftBlob;
    left->SubType = right->SubType = fstMemo;
    left->SetDataSize(300);
    right->SetDataSize(400);
    SetBinaryResultType(*node, *left, *right);
    EXPECT_EQ(node->DataType, ftBlob);
    EXPECT_EQ(node->SubType, fstMemo);
    EXPECT_EQ(node->DataSize, 699);
    EXPECT_GE(node->ValueCapacity(), 699);

    node->Code = eocNegate;
    left->DataType = ftBCD;
    left->SubType = 0;
    left->Scale = 3;
    left->SetDataSize(34);
    SetUnaryResultType(*node, *left);
    EXPECT_EQ(node->DataType, ftBCD);
    EXPECT_EQ(node->DataSize, 34);
    EXPECT_EQ(node->Scale, 3);
}

}  // namespace
}  // namespace ostrim
