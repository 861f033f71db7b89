/*
 * Checks the binary, prefix and unary operator evaluators by running tables of typed operands and
 * comparing the whole result node with an expected one. A test builds operands as Value
 * descriptions, NodeOf turns them into constant nodes, a result node gets its operator code and
 * then its shape, and the evaluator fills it. ExpectValue then compares type, subtype, size,
 * scale, null flag and raw bytes, so a correct number in the wrong shape still fails. The code has
 * to be set before the shape, because the shape is derived from it. The later tests look at thrown
 * error codes and at what the result holds after a throw.
 */
#include "operator_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "bcd.h"
#include "date_utils.h"
#include "engine_error.h"
#include "expression_tree.h"
#include "field_types.h"
#include "operator_rules.h"
#include "value_layout.h"

namespace ostrim {
namespace {

// An operand or an expected result: shape, null flag and value bytes.
struct Value {
    uint8_t Type = 0;
    uint8_t SubType = 0;
    // The helpers keep Size equal to Bytes.size(). NodeOf sizes the node from the one and copies
    // by the other, and ExpectValue compares the node's whole size with Bytes, so a Value where
    // they differ would overrun or never match.
    int32_t Size = 0;
    uint8_t Scale = 0;
    bool Null = false;
    std::string Bytes;
};

// The size of the C++ type becomes the declared size, so the caller must pass exactly the stored
// width: Fixed(ftWord, 5) would store a four-byte int, which is why the wrappers below take narrow
// parameter types.
template <class T>
Value Fixed(uint8_t type, T v, uint8_t subType = 0) {
    Value r{type, subType, int32_t(sizeof(T)), 0, false, std::string(sizeof(T), '\0')};
    StoreLE(r.Bytes.data(), v);
    return r;
}
Value I16(int16_t v) {
    return Fixed(ftSmallInt, v);
}
Value I32(int32_t v) {
    return Fixed(ftInteger, v);
}
Value I64(int64_t v) {
    return Fixed(ftLargeInt, v);
}
Value W(uint16_t v) {
    return Fixed(ftWord, v);
}
// Takes the raw 16-bit word instead of a bool, so that tests can pass a true value other than 1,
// such as 0xFFFF.
Value Bool(uint16_t v) {
    return Fixed(ftBoolean, v);
}
Value F(double v) {
    return Fixed(ftFloat, v);
}
Value Money(double v) {
    return Fixed(ftFloat, v, fstMoney);
}
Value D(int32_t day) {
    return Fixed(ftDate, day);
}
Value T(int32_t ms) {
    return Fixed(ftTime, ms);
}
Value TS(double ms) {
    return Fixed(ftTimeStamp, ms);
}
// A BCD amount (x 10000) written with `written` places; the node says `scale`.
Value Bcd(Currency amount, uint8_t written, int scale = -1) {
    // The places decide the digits stored, while Scale is only what the node claims. Bcd(12500, 2)
    // is 1.25 with scale 2; Bcd(18000, 1, 2) stores 1.8 but carries scale 2. A negative scale
    // means both are the same.
    TBcd bcd;
    CurrencyToBcd(written, bcd, amount);
    Value r = Fixed(ftBCD, bcd);
    r.Scale = uint8_t(scale < 0 ? written : scale);
    return r;
}
// Without a size, the text gets one byte more for its terminator: S("ab") has size 3. A larger
// size pads with zeros, as in a wider column, and a smaller one cuts the text and leaves no
// terminator.
Value S(std::string_view text, int32_t size = -1) {
    Value r{ftString, 0, size < 0 ? int32_t(text.size() + 1) : size, 0, false, std::string(text)};
    r.Bytes.resize(size_t(r.Size), '\0');
    return r;
}
Value Memo(std::string_view text) {
    Value r = S(text);
    r.Type = ftBlob;
    r.SubType = fstMemo;
    return r;
}
// Unlike S, adds no terminator: the size is exactly the number of bytes listed.
Value Y(std::initializer_list<uint8_t> bytes) {
    return {ftBytes, 0, int32_t(bytes.size()), 0, false, std::string(bytes.begin(), bytes.end())};
}
// A NULL column of the value's type: zero bytes, null flag set.
Value Null(Value v) {
    v.Null = true;
    std::fill(v.Bytes.begin(), v.Bytes.end(), '\0');
    return v;
}
// Differs from a NULL column in having no type and no size. It also serves as the expected result
// of arithmetic that ends up without a type.
Value NullLiteral() {
    return {ftNone, 0, 0, 0, true, {}};
}
const Value kTrue = Bool(1), kFalse = Bool(0);

// A date that cannot be encoded is recorded as a failure, but the test carries on with whatever n
// then holds.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    EXPECT_TRUE(TryEncodeDate(y, m, d, n));
    return n;
}
// Ms(12, 0) is 12 * 60 * 60 * 1000 = 43200000. Hours are not limited to a day, so the result is a
// plain count of milliseconds.
constexpr int32_t Ms(int h, int m, int s = 0, int ms = 0) {
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}
double Stamp(int32_t day, int32_t ms) {
    // The aggregate takes the milliseconds first and the day second, the reverse of this
    // function's parameters. Both are int32_t, so a swap would compile.
    return TimeStampToMSecs({ms, day});
}

ExpressionTree NodeOf(const Value& v) {
    ExpressionTree node = NewExpToken();
    node->Kind = enkConstant;
    node->DataType = v.Type;
    node->SubType = v.SubType;
    // The size is set before the value is written, so that the copy below goes into a node already
    // sized for it. The copy itself checks nothing.
    node->SetDataSize(v.Size);
    node->Scale = v.Scale;
    node->IsNull = v.Null;
    std::memcpy(node->Value(), v.Bytes.data(), v.Bytes.size());
    return node;
}

// Uses EXPECT and not ASSERT, so one run reports each field that differs. Floats are compared as
// bytes, which makes the match exact: no tolerance, and 0.0 differs from -0.0.
void ExpectValue(const TExpToken& node, const Value& expected) {
    EXPECT_EQ(node.DataType, expected.Type);
    EXPECT_EQ(node.SubType, expected.SubType);
    EXPECT_EQ(node.DataSize, expected.Size);
    EXPECT_EQ(node.Scale, expected.Scale);
    EXPECT_EQ(node.IsNull != 0, expected.Null);
    // The value over the result size, its zero bytes included.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(node.Value()), size_t(node.DataSize)),
              expected.Bytes);
}

// Shapes the result as evaluation does, then evaluates.
ExpressionTree Evaluate(ExpOperatorCode code, const Value& left, const Value& right,
                        EngineLocale locale = kAnsiStandard) {
    ExpressionTree l = NodeOf(left), r = NodeOf(right), result = NewExpToken();
    result->Kind = enkBinary;
    // SetBinaryResultType reads the code from the node, so this has to come first; otherwise the
    // shape would be that of another operator.
    result->Code = code;
    SetBinaryResultType(*result, *l, *r);
    // Stale bytes from an earlier evaluation must not show through.
    std::memset(result->Value(), 0xA5, size_t(result->ValueCapacity()));
    EvaluateBinaryOperator(code, *l, *r, locale, *result);
    return result;
}

// One table row. Expected describes the full result node, so a comparison expects kTrue or kFalse,
// with the type and size of a Boolean.
struct BinaryCase {
    const char* Name;
    ExpOperatorCode Code;
    Value Left;
    Value Right;
    Value Expected;
};

void RunBinary(std::initializer_list<BinaryCase> cases, EngineLocale locale = kAnsiStandard) {
    for (const BinaryCase& c : cases) {
        // Adds the row's name to a failure message; without it, a failure would point only at
        // ExpectValue and not say which row broke.
        SCOPED_TRACE(c.Name);
        // The tree returned by Evaluate is a temporary that lives until the end of this full
        // expression, so the reference passed to ExpectValue stays valid during the call.
        ExpectValue(*Evaluate(c.Code, c.Left, c.Right, locale), c.Expected);
    }
}

constexpr auto EQ = eocEqual, NE = eocNotEqual, GT = eocGreater, LT = eocLess,
               GE = eocGreaterOrEqual, LE = eocLessOrEqual, AND = eocAnd, OR = eocOr, ADD = eocAdd,
               SUB = eocSubtract, MUL = eocMultiply, DIV = eocDivide;

// Fixes the NULL rules. For = and <>, NULL acts as a value equal to another NULL and unequal to
// the rest, so n <> 5 is TRUE. Ordering a NULL number against a value is FALSE both ways, while
// two NULL columns satisfy <= and >=. NULL text orders as the empty text, a NULL Boolean counts as
// FALSE, and no comparison here returns NULL.
TEST(OperatorEval, NullTable) {
    // The string columns have different sizes, 11 here and 5 in some rows, so that the equality of
    // two NULLs cannot depend on equal sizes.
    const Value n = Null(I32(0)), s = Null(S("", 11)), b = Null(Bool(0));
    RunBinary({
        {"integer IS NULL", EQ, n, NullLiteral(), kTrue},
        {"string IS NULL", EQ, s, NullLiteral(), kTrue},
        {"date IS NULL", EQ, Null(D(0)), NullLiteral(), kTrue},
        {"a value IS NULL", EQ, I32(5), NullLiteral(), kFalse},
        {"IS NOT NULL of a NULL", NE, n, NullLiteral(), kFalse},
        {"IS NOT NULL of a value", NE, S("a"), NullLiteral(), kTrue},
        {"two NULL columns are equal", EQ, n, Null(I32(0)), kTrue},
        {"two NULL columns are not unequal", NE, s, Null(S("", 5)), kFalse},
        {"n = 5", EQ, n, I32(5), kFalse},
        {"5 = n", EQ, I32(5), n, kFalse},
        {"n <> 5", NE, n, I32(5), kTrue},
        {"n < 5", LT, n, I32(5), kFalse},
        {"n >= 5", GE, n, I32(5), kFalse},
        {"5 > n", GT, I32(5), n, kFalse},
        {"n <= m for two NULLs", LE, n, Null(I32(0)), kTrue},
        {"n >= m for two NULLs", GE, n, Null(I32(0)), kTrue},
        {"n < m for two NULLs", LT, n, Null(I32(0)), kFalse},
        {"n > m for two NULLs", GT, n, Null(I32(0)), kFalse},
        {"ordering against the NULL literal, both NULL", LE, n, NullLiteral(), kFalse},
        {"ordering against the NULL literal", GE, I32(5), NullLiteral(), kFalse},
        {"text ordering against the NULL literal", LT, S("a"), NullLiteral(), kFalse},
        {"NULL text is the empty text: s < 'a'", LT, s, S("a"), kTrue},
        {"'a' > s", GT, S("a"), s, kTrue},
        {"s <= NULL text", LE, s, Null(S("", 5)), kTrue},
        {"s = 'a'", EQ, s, S("a"), kFalse},
        {"s = '' (the empty literal is NULL)", EQ, s, Null(S("")), kTrue},
        {"b OR TRUE", OR, b, kTrue, kTrue},
        {"b AND TRUE", AND, b, kTrue, kFalse},
        {"TRUE AND b", AND, kTrue, b, kFalse},
        {"TRUE AND TRUE", AND, kTrue, kTrue, kTrue},
        {"FALSE OR FALSE", OR, kFalse, kFalse, kFalse},
        {"b OR NULL literal", OR, b, NullLiteral(), kFalse},
        {"arithmetic with a NULL column is NULL", ADD, I32(1), n, Null(I32(0))},
        {"NULL column in a product", MUL, n, F(2), Null(F(0))},
        {"a date with a NULL count", ADD, D(Day(2001, 3, 1)), n, Null(D(0))},
        {"arithmetic with the NULL literal has no type", MUL, I32(5), NullLiteral(), NullLiteral()},
    });
}

// Integer arithmetic wraps in the width of the result and raises no error: 65536 * 65536 is 2^32,
// whose low 32 bits are 0. Two smallints give an integer, so 32767 + 1 is 32768 and does not wrap.
// A word is extended with zeros and a smallint with its sign, hence 65535 + (-1) = 65534.
TEST(OperatorEval, IntegerWrapAndWidening) {
    RunBinary({
        {"smallint + smallint widens to integer", ADD, I16(32767), I16(1), I32(32768)},
        {"integer + 1 wraps", ADD, I32(INT32_MAX), I32(1), I32(INT32_MIN)},
        {"integer - 1 wraps", SUB, I32(INT32_MIN), I32(1), I32(INT32_MAX)},
        {"integer product wraps", MUL, I32(65536), I32(65536), I32(0)},
        {"largeint + 1 wraps", ADD, I64(INT64_MAX), I32(1), I64(INT64_MIN)},
        {"largeint product wraps", MUL, I64(INT64_MIN), I16(-1), I64(INT64_MIN)},
        {"word zero-extends, smallint sign-extends", ADD, W(65535), I16(-1), I32(65534)},
        {"integer with largeint widens", ADD, I32(-1), I64(4294967296), I64(4294967295)},
        {"word with largeint", MUL, W(65535), I64(2), I64(131070)},
        {"smallint - word", SUB, I16(-1), W(65535), I32(-65536)},
    });
}

// Division of whole numbers yields a float, and a zero divisor yields a NULL of the result type,
// not an error. The largeint row needs more precision than a double has: 2^53 + 1 would round to
// 2^53 on conversion, and subtracting 1 would then give 9007199254740991 in place of the expected
// 9007199254740992.
TEST(OperatorEval, DivisionAndFloats) {
    RunBinary({
        {"7 / 2 is a float", DIV, I32(7), I32(2), F(3.5)},
        {"largeint / word", DIV, I64(1), W(4), F(0.25)},
        {"7 / 0 is NULL", DIV, I32(7), I32(0), Null(F(0))},
        {"7.0 / 0.0 is NULL", DIV, F(7), F(0), Null(F(0))},
        {"7.0 / -0.0 is NULL", DIV, F(7), F(-0.0), Null(F(0))},
        {"largeint / 0 is NULL", DIV, I64(5), I16(0), Null(F(0))},
        {"float + BCD enters with four places", ADD, F(1.5), Bcd(12500, 2), F(2.75)},
        {"largeint - float in extended precision", SUB, I64((int64_t(1) << 53) + 1), F(1),
         F(9007199254740992.0)},
        {"float - integer", SUB, F(1), I32(3), F(-2)},
    });
}

TEST(OperatorEval, BcdArithmetic) {
    RunBinary({
        {"1.25 + 1 keeps scale 2", ADD, Bcd(12500, 2), I32(1), Bcd(22500, 2)},
        {"1 + 1.25", ADD, I32(1), Bcd(12500, 2), Bcd(22500, 2)},
        {"1.5 * 1.5 at one place rounds half to even", MUL, Bcd(15000, 1), Bcd(15000, 1),
         Bcd(22000, 1)},
        {"1.25 + 0.5: two places", ADD, Bcd(12500, 2), Bcd(5000, 1), Bcd(17500, 2)},
        {"0.5 + 1.25: written with one place, the node says two", ADD, Bcd(5000, 1), Bcd(12500, 2),
         Bcd(18000, 1, 2)},
        {"1.5 * 3", MUL, Bcd(15000, 1), I32(3), Bcd(45000, 1)},
        {"3 * 1.5", MUL, I32(3), Bcd(15000, 1), Bcd(45000, 1)},
        {"1 / 3 rounds the amount", DIV, Bcd(10000, 4), I32(3), Bcd(3333, 4)},
        {"2 / 3 rounds up", DIV, Bcd(20000, 4), I32(3), Bcd(6667, 4)},
        {"1 / 3.0000", DIV, I32(1), Bcd(30000, 4), Bcd(3333, 4)},
        {"10 / 4 is 2.5, written without places as 2", DIV, Bcd(100000, 0), Bcd(40000, 0),
         Bcd(25000, 0)},
        {"BCD / BCD 0 is NULL", DIV, Bcd(20000, 2), Bcd(0, 2), Null(Bcd(0, 2))},
        {"BCD / integer 0 is NULL", DIV, Bcd(20000, 2), I32(0), Null(Bcd(0, 2))},
        {"BCD / 0.0000 is NULL", DIV, Bcd(20000, 2), Bcd(0, 4), Null(Bcd(0, 4))},
        {"largeint - BCD", SUB, I64(-3), Bcd(5, 4), Bcd(-30005, 4)},
        {"BCD = float at four places", EQ, Bcd(12500, 2), F(1.25), kTrue},
        {"BCD = integer", EQ, Bcd(20000, 1), I16(2), kTrue},
        {"BCD > integer", GT, Bcd(20001, 4), I64(2), kTrue},
        {"BCD < BCD", LT, Bcd(-1, 4), Bcd(0, 4), kTrue},
    });
}

// A float meets a BCD as float x 10000 rounded to a whole amount, so decimals that binary
// cannot hold (12.34 is 12.339999...) still compare equal at four places.
TEST(OperatorEval, BcdAgainstFloatRoundsTheFloatToFourPlaces) {
    // The two tie rows use fractions that binary holds exactly: 0.03125 * 10000 = 312.5 goes down
    // to 312 and 0.09375 * 10000 = 937.5 goes up to 938. The last row has a float that no 64-bit
    // amount can hold; it must still compare as greater than the largest amount.
    RunBinary({
        {"12.34 = 12.34", EQ, Bcd(123400, 2), F(12.34), kTrue},
        {"12.34 <= 12.34", LE, Bcd(123400, 2), F(12.34), kTrue},
        {"12.34 >= 12.34", GE, Bcd(123400, 2), F(12.34), kTrue},
        {"12.34 < 12.34", LT, Bcd(123400, 2), F(12.34), kFalse},
        {"12.34 <> 12.34", NE, Bcd(123400, 2), F(12.34), kFalse},
        {"float on the left", EQ, F(12.34), Bcd(123400, 2), kTrue},
        {"1.1 = 1.1", EQ, Bcd(11000, 1), F(1.1), kTrue},
        {"0.3 = 0.1 + 0.2 in binary", EQ, Bcd(3000, 4), F(0.1 + 0.2), kTrue},
        {"-12.34 = -12.34", EQ, Bcd(-123400, 2), F(-12.34), kTrue},
        {"a fifth place rounds: 1.23454 is 1.2345", EQ, Bcd(12345, 4), F(1.23454), kTrue},
        {"a fifth place rounds up: 1.23456 is 1.2346", LT, Bcd(12345, 4), F(1.23456), kTrue},
        {"an exact tie goes to even: 0.03125 is 0.0312", EQ, Bcd(312, 4), F(0.03125), kTrue},
        {"and 0.09375 is 0.0938", EQ, Bcd(938, 4), F(0.09375), kTrue},
        {"the next amount is not equal", EQ, Bcd(123401, 4), F(12.34), kFalse},
        {"a float beyond currency is greater", LT, Bcd(INT64_MAX, 4), F(1e300), kTrue},
    });
}

// A date is a day count and a time a count of milliseconds, so the unit of a difference depends on
// the operands: days for date - date and timestamp - date, milliseconds for the others. A
// timestamp minus a date ignores the time of day, so noon on 1 March minus 28 February is 1. Times
// are not kept within one day: 23:00 plus an hour is 86400000, and one second minus 2000 is -1000.
TEST(OperatorEval, DatesAndTimes) {
    // 2001 is no leap year, so these two days are neighbours and adding or subtracting 1 crosses
    // the end of a month.
    const int32_t march1 = Day(2001, 3, 1), feb28 = Day(2001, 2, 28);
    // With a time of day in the timestamp, the rows can show whether day arithmetic keeps it and
    // whether a difference in days drops it.
    const Value noon = TS(Stamp(march1, Ms(12, 0)));
    RunBinary({
        {"date - date in days", SUB, D(march1), D(Day(2001, 2, 1)), I32(28)},
        {"date + 1", ADD, D(feb28), I32(1), D(march1)},
        {"1 + date", ADD, I16(1), D(feb28), D(march1)},
        {"date - 1", SUB, D(march1), W(1), D(feb28)},
        {"a largeint count gives its low 32 bits", ADD, D(feb28), I64((int64_t(1) << 32) + 1),
         D(march1)},
        {"time + an hour is not wrapped at midnight", ADD, T(Ms(23, 0)), I32(3600000), T(86400000)},
        {"time - time", SUB, T(Ms(12, 0)), T(Ms(11, 0)), I32(3600000)},
        {"time - n", SUB, T(Ms(0, 0, 1)), I32(2000), T(-1000)},
        {"timestamp - date in days", SUB, noon, D(feb28), I32(1)},
        {"timestamp - time", SUB, noon, T(Ms(11, 0)), I32(3600000)},
        {"timestamp - timestamp in milliseconds", SUB, noon, TS(Stamp(march1, Ms(11, 0))),
         F(3600000)},
        {"timestamp + days keeps the time", ADD, noon, I32(1), TS(Stamp(march1 + 1, Ms(12, 0)))},
        {"n + timestamp", ADD, I64(-1), noon, TS(Stamp(feb28, Ms(12, 0)))},
        {"timestamp - days", SUB, noon, I16(2), TS(Stamp(march1 - 2, Ms(12, 0)))},
        {"timestamp milliseconds round before the split", ADD,
         TS(Stamp(march1, kMSecsPerDay - 1) + 0.75), I32(1), TS(Stamp(march1 + 2, 0))},
        {"date = timestamp at midnight", EQ, D(march1), TS(Stamp(march1, 0)), kTrue},
        {"date = timestamp one millisecond later", EQ, D(march1), TS(Stamp(march1, 1)), kFalse},
        {"date < timestamp one millisecond later", LT, D(march1), TS(Stamp(march1, 1)), kTrue},
        {"timestamp > date", GT, TS(Stamp(march1, 1)), D(march1), kTrue},
        {"date <= date", LE, D(feb28), D(march1), kTrue},
        {"time > time", GT, T(2), T(1), kTrue},
    });
}

// Mixed types compare by value, not by bit pattern: smallint -1 and word 65535 share the same 16
// bits but are unequal. Booleans compare by truth, so 0xFFFF equals 1. Bytes compare over the left
// operand's size, with a shorter right side counting as zero-filled: {1,2,0} equals {1,2}, and
// {1,2} equals {1,2,3}.
TEST(OperatorEval, Comparisons) {
    // NaN follows the floating-point rule: = and > are FALSE and <> is TRUE, even against itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RunBinary({
        {"smallint -1 against word 65535 by value", EQ, I16(-1), W(65535), kFalse},
        {"smallint -1 < word 65535", LT, I16(-1), W(65535), kTrue},
        {"largeint > float in extended precision", GT, I64((int64_t(1) << 53) + 1),
         F(double(int64_t(1) << 53)), kTrue},
        {"integer = float", EQ, I32(2), F(2.0), kTrue},
        {"NaN is not equal to itself", EQ, F(nan), F(nan), kFalse},
        {"NaN is unequal to itself", NE, F(nan), F(nan), kTrue},
        {"NaN is not greater", GT, F(nan), F(1), kFalse},
        {"booleans by truth", EQ, Bool(0xFFFF), Bool(1), kTrue},
        {"booleans differ", NE, Bool(0), Bool(1), kTrue},
        {"bytes equal", EQ, Y({1, 2, 3}), Y({1, 2, 3}), kTrue},
        {"bytes differ", NE, Y({1, 2, 3}), Y({1, 2, 4}), kTrue},
        {"bytes over the left size: a longer left with zeros", EQ, Y({1, 2, 0}), Y({1, 2}), kTrue},
        {"bytes over the left size: a shorter left", EQ, Y({1, 2}), Y({1, 2, 3}), kTrue},
        {"texts are case-sensitive", EQ, S("abc"), S("ABC"), kFalse},
        {"text order", LT, S("abc"), S("abd"), kTrue},
        {"text against memo", EQ, S("abc", 30), Memo("abc"), kTrue},
        {"memo >= text", GE, Memo("b"), S("a"), kTrue},
        {"byte order: 'B' < 'a'", LT, S("B"), S("a"), kTrue},
    });
    // The same two letters order the other way round under kAnsiStandard in the table above, so
    // this row fails if the locale argument does not reach the text comparison.
    RunBinary({{"the evaluation's locale: 'a' < 'B'", LT, S("a"), S("B"), kTrue}},
              EngineLocale{1031, 0});
}

// The result size is the sum of both sizes less one terminator: 11 + 21 - 1 = 31. NULL text joins
// as the empty text, so even NULL + NULL has its null flag clear. Only the NULL literal, which has
// no type, leaves the result without type and value.
TEST(OperatorEval, Concatenation) {
    RunBinary({
        {"'ab' + NULL gives 'ab' over the summed size", ADD, S("ab", 11), Null(S("", 21)),
         S("ab", 31)},
        {"NULL + NULL is the empty text, not NULL", ADD, Null(S("", 11)), Null(S("", 21)),
         S("", 31)},
        {"'ab' + 'cd'", ADD, S("ab"), S("cd"), S("abcd")},
        {"NULL + 'cd'", ADD, Null(S("", 4)), S("cd", 5), S("cd", 8)},
        {"string + memo is a memo", ADD, S("ab"), Memo("cd"), Memo("abcd")},
        {"text + the NULL literal has no type and no value", ADD, S("ab", 11), NullLiteral(),
         NullLiteral()},
    });
}

TEST(OperatorEval, ConcatenationStaysWithinTheResult) {
    // Operand sizes that understate their texts: the result is cut, never overrun.
    Value left = S("abcdef", 3), right = S("ghijkl", 3);
    left.Bytes = std::string("abc");  // no terminator inside the size
    right.Bytes = std::string("ghi");
    ExpressionTree result = Evaluate(ADD, left, right);
    // 3 + 3 - 1 = 5 bytes: all three letters of the left text, one letter of the right, and the
    // terminator. Evaluate filled the buffer with 0xA5 beforehand, so the final zero must really
    // be written.
    EXPECT_EQ(result->DataSize, 5);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(result->Value()), 5),
              std::string_view("abcg\0", 5));
}

// Whether the result is money depends on the operator and the side. Addition and multiplication
// take the subtype from either operand here, while subtraction looks at the left one alone, so 1 -
// 1.5 money is a plain float.
TEST(OperatorEval, Money) {
    RunBinary({
        {"money + integer is money", ADD, Money(1.5), I32(1), Money(2.5)},
        {"integer + money is money", ADD, I32(1), Money(1.5), Money(2.5)},
        {"integer - money has no subtype", SUB, I32(1), Money(1.5), F(-0.5)},
        {"money / integer is money", DIV, Money(3), I32(2), Money(1.5)},
        {"integer * money is money", MUL, I16(2), Money(1.5), Money(3)},
    });
}

// Covers = and <> on the first Length characters of two texts. Both operands are cut: 'abc' and
// 'abz' agree at length 2. NULL follows the rules of the plain operators, and a left operand that
// is not text, or another operator code, ignores the length.
TEST(OperatorEval, PrefixComparisons) {
    struct Case {
        const char* Name;
        ExpOperatorCode Code;
        // 0 means no limit, and only the low 16 bits are used: 0x10003 acts as 3. A length of
        // exactly 0x10000 would therefore fall under the rule for 0.
        int32_t Length;
        bool CaseInsensitive;
        Value Left, Right;
        bool Expected;
    };
    const Value nullText = Null(S("", 11));
    const Case cases[] = {
        {"three characters match", EQ, 3, false, S("abcdef"), S("abc"), true},
        {"and so are not unequal", NE, 3, false, S("abcdef"), S("abc"), false},
        {"case-insensitive", EQ, 3, true, S("ABCdef"), S("abc"), true},
        {"case-sensitive", EQ, 3, false, S("ABCdef"), S("abc"), false},
        {"length 0 compares the whole texts", EQ, 0, false, S("abcdef"), S("abc"), false},
        {"only the low 16 bits of the length count", EQ, 0x10003, false, S("abcdef"), S("abc"),
         true},
        {"different prefixes are unequal", NE, 2, false, S("abc"), S("axc"), true},
        {"NULL against text", EQ, 3, false, nullText, S("abc"), false},
        {"NULL against text, unequal", NE, 3, false, nullText, S("abc"), true},
        {"both NULL", EQ, 3, false, nullText, Null(S("", 4)), true},
        {"both NULL, unequal", NE, 3, false, nullText, Null(S("", 4)), false},
        {"the NULL literal on the right", EQ, 3, false, S("abc"), NullLiteral(), false},
        {"memo left", EQ, 2, false, Memo("abc"), S("abz"), true},
        {"a left operand that is not text: the plain operator", EQ, 3, false, I32(5), I32(5), true},
        {"other codes: the plain operator", LT, 3, false, S("abc"), S("abd"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ExpressionTree l = NodeOf(c.Left), r = NodeOf(c.Right), result = NewExpToken();
        // As in Evaluate, the code must be in the node before its type is set. Here it gives the
        // Boolean shape that ExpectValue then checks.
        result->Code = c.Code;
        SetBinaryResultType(*result, *l, *r);
        EvaluatePrefixComparison(c.Code, c.Length, c.CaseInsensitive, *l, *r, kAnsiStandard,
                                 *result);
        ExpectValue(*result, c.Expected ? kTrue : kFalse);
    }
}

// Negation stays in the operand's own type, so the most negative integers have no positive
// counterpart and wrap to themselves. Unary plus is not a plain copy for a BCD: 1.2345 in a node
// of scale 2 is written again as 1.23. NOT treats a NULL Boolean as FALSE and so returns TRUE, not
// NULL.
TEST(OperatorEval, Unary) {
    struct Case {
        const char* Name;
        ExpOperatorCode Code;
        Value Operand;
        Value Expected;
    };
    const Case cases[] = {
        {"minus the most negative integer wraps", eocNegate, I32(INT32_MIN), I32(INT32_MIN)},
        {"minus the most negative largeint wraps", eocNegate, I64(INT64_MIN), I64(INT64_MIN)},
        {"minus the most negative smallint wraps", eocNegate, I16(-32768), I16(-32768)},
        {"minus smallint", eocNegate, I16(5), I16(-5)},
        {"minus float", eocNegate, F(2.5), F(-2.5)},
        {"minus money keeps the subtype", eocNegate, Money(2.5), Money(-2.5)},
        {"minus timestamp", eocNegate, TS(86400000), TS(-86400000)},
        {"minus date", eocNegate, D(7), D(-7)},
        {"minus time", eocNegate, T(7), T(-7)},
        {"minus BCD with its scale", eocNegate, Bcd(12500, 2), Bcd(-12500, 2)},
        {"minus NULL", eocNegate, Null(I32(0)), Null(I32(0))},
        {"plus word", eocUnaryPlus, W(65535), W(65535)},
        {"plus BCD rewritten with its scale", eocUnaryPlus, Bcd(12345, 4, 2), Bcd(12345, 2)},
        {"plus NULL", eocUnaryPlus, Null(F(0)), Null(F(0))},
        {"NOT TRUE", eocNot, kTrue, kFalse},
        {"NOT of all ones", eocNot, Bool(0xFFFF), kFalse},
        {"NOT FALSE", eocNot, kFalse, kTrue},
        {"NOT of a NULL boolean", eocNot, Null(Bool(0)), kTrue},
        {"code 1 on a NULL", eocIsNull, Null(Bool(0)), kTrue},
        {"code 1 on a value", eocIsNull, kFalse, kFalse},
        {"code 2 on a NULL", eocIsNotNull, Null(Bool(0)), kFalse},
        {"code 2 on a value", eocIsNotNull, kFalse, kTrue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ExpressionTree operand = NodeOf(c.Operand), result = NewExpToken();
        result->Code = c.Code;
        SetUnaryResultType(*result, *operand);
        // Filled after the shape is set and before evaluation, as in Evaluate, so a byte the
        // evaluator fails to write shows up as 0xA5 in the comparison.
        std::memset(result->Value(), 0xA5, size_t(result->ValueCapacity()));
        EvaluateUnaryOperator(c.Code, *operand, *result);
        ExpectValue(*result, c.Expected);
    }
}

// Returns the engine error code, or 0 if nothing was thrown. The result comes back through a
// parameter and not as the return value, so the caller can still inspect its bytes after a throw.
uint16_t ErrorOf(ExpOperatorCode code, const Value& left, const Value& right,
                 ExpressionTree& result) {
    ExpressionTree l = NodeOf(left), r = NodeOf(right);
    result = NewExpToken();
    result->Code = code;
    // Stands outside the try block, so an error raised while shaping the result fails the test and
    // is not taken for an evaluation error.
    SetBinaryResultType(*result, *l, *r);
    try {
        EvaluateBinaryOperator(code, *l, *r, kAnsiStandard, *result);
    } catch (const EOSTRIMEngineError& e) {
        return e.ErrorCode();
    }
    return 0;
}

// Floats and BCD report overflow, unlike integers, which wrap. An overflowing operation must throw
// OSTRIM_FLDLIMIT and leave no infinity behind in the result.
TEST(OperatorEval, OverflowsLeaveWithACodedError) {
    ExpressionTree result;
    // 1e308 * 10 is 1e309, above the largest double of about 1.8e308.
    EXPECT_EQ(ErrorOf(MUL, F(1e308), I32(10), result), OSTRIM_FLDLIMIT);
    EXPECT_EQ(LoadLE<double>(result->Value()), 0.0);
    EXPECT_EQ(ErrorOf(ADD, F(1.7e308), F(1.7e308), result), OSTRIM_FLDLIMIT);
    // Past the stored float, though not past extended precision.
    EXPECT_EQ(ErrorOf(MUL, F(1e200), F(1e200), result), OSTRIM_FLDLIMIT);
    // The amount is 9 * 10^18, which still fits in 64 bits (limit about 9.22 * 10^18); the product
    // with 100 does not.
    EXPECT_EQ(ErrorOf(MUL, Bcd(900000000000000LL * 10000, 0), I32(100), result), OSTRIM_FLDLIMIT);
    EXPECT_EQ(ErrorOf(SUB, Bcd(INT64_MIN, 4), Bcd(1, 4), result), OSTRIM_FLDLIMIT);
    // An infinity that comes in is no overflow of the operation.
    EXPECT_EQ(ErrorOf(ADD, F(std::numeric_limits<double>::infinity()), F(1), result), 0);

    // The lowest amount has no positive counterpart in 64 bits. An integer in the same position
    // wraps, but a BCD has to throw.
    ExpressionTree operand = NodeOf(Bcd(INT64_MIN, 4));
    result = NewExpToken();
    result->Code = eocNegate;
    SetUnaryResultType(*result, *operand);
    EXPECT_THROW(EvaluateUnaryOperator(eocNegate, *operand, *result), EOSTRIMEngineError);
}

TEST(OperatorEval, MalformedBcdIsACodedErrorAndTheResultStaysFalse) {
    Value bad = Bcd(10000, 2);
    // Puts the half-bytes 10 and 11 where a packed decimal number may hold only the digits 0 to 9.
    bad.Bytes[2] = char(0xAB);
    ExpressionTree result;
    EXPECT_EQ(ErrorOf(EQ, bad, I32(1), result), OSTRIM_FILECORRUPT);
    // The comparison throws before it has an answer, and a caller that reads the result anyway
    // must find FALSE.
    EXPECT_EQ(LoadLE<uint16_t>(result->Value()), 0);
}

// Every operator over every pair of type kinds, with zero values and with NULLs, whether
// type checking would let the pair through or not: nothing may read or write out of bounds
// or reach undefined behaviour (the sanitizer build watches), and the only failures are
// coded ones.
TEST(OperatorEval, EveryPairOfTypesIsSafe) {
    // The type numbers 0 to 18, with BLOB and float listed a second time under their special
    // subtypes: 21 kinds, hence 21 * 21 * 12 * 2 = 10584 binary evaluations.
    const std::pair<uint8_t, uint8_t> kinds[] = {
        {0, 0},  {1, 0},  {2, 0},        {3, 0},  {3, fstMemo}, {4, 0},  {5, 0},
        {6, 0},  {7, 0},  {7, fstMoney}, {8, 0},  {9, 0},       {10, 0}, {11, 0},
        {12, 0}, {13, 0}, {14, 0},       {15, 0}, {16, 0},      {17, 0}, {18, 0},
    };
    const ExpOperatorCode codes[] = {EQ, NE, GT, LT, GE, LE, AND, OR, ADD, SUB, MUL, DIV};
    for (bool nulls : {false, true}) {
        for (const auto& [lt, ls] : kinds) {
            for (const auto& [rt, rs] : kinds) {
                // Size 8 and scale 2 are used for each kind, whether they suit it or not. A
                // smallint needs only two bytes, for example, so evaluators also meet declared
                // sizes that do not match the type.
                Value l{lt, ls, 8, 2, nulls, std::string(8, '\0')};
                Value r{rt, rs, 8, 2, nulls, std::string(8, '\0')};
                for (ExpOperatorCode code : codes) {
                    ExpressionTree result;
                    const uint16_t error = ErrorOf(code, l, r, result);
                    // Only the overflow code is tolerated. An all-zero value must not be reported
                    // as corrupt data, so OSTRIM_FILECORRUPT would fail here.
                    EXPECT_TRUE(error == 0 || error == OSTRIM_FLDLIMIT)
                        << int(code) << " " << int(lt) << " " << int(rt);
                }
            }
            for (ExpOperatorCode code :
                 {eocNot, eocIsNull, eocIsNotNull, eocNegate, eocUnaryPlus}) {
                ExpressionTree operand = NodeOf({lt, ls, 8, 2, nulls, std::string(8, '\0')});
                ExpressionTree result = NewExpToken();
                result->Code = code;
                SetUnaryResultType(*result, *operand);
                // Stricter than the binary loop: zero and NULL operands give a unary operator
                // nothing to overflow, so not even a coded error is accepted.
                EXPECT_NO_THROW(EvaluateUnaryOperator(code, *operand, *result));
            }
        }
    }
}

}  // namespace
}  // namespace ostrim
