/*
 * Checks value conversion by table: each row names a source value, a target type and the exact
 * bytes expected afterwards, and a small loop runs the rows and compares. Small builders turn
 * texts, numbers, dates and BCD amounts into zero-filled buffers of the full conversion size, so a
 * stray byte after a converted value fails as surely as a wrong value. Beside the tables stand a
 * pass over pairs of type codes with pseudo-random bytes, a matrix for the CAST rule and a list of
 * literals for field definitions. The user's decimal separator is state of the whole process, so
 * the one test that changes it does so through a guard that restores it.
 */
#include "value_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "bcd.h"
#include "date_utils.h"
#include "field_types.h"
#include "value_layout.h"

namespace ostrim {
namespace {

using Buffer = std::array<uint8_t, kConversionBufferSize>;

// The zero fill supplies the terminator: a text of up to 250 characters is followed by at least
// one zero byte. Nothing checks the length, so a text longer than the buffer would be copied past
// its end.
Buffer Str(std::string_view s) {
    Buffer b{};
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}
// The argument's type fixes how many bytes are stored, which is why rows spell out int16_t(...) or
// uint16_t(...): a plain -5 would be stored as a four-byte integer, and -5.0 as an eight-byte
// float.
template <class T>
Buffer Val(T v) {
    Buffer b{};
    StoreLE(b.data(), v);
    return b;
}
Buffer Raw(std::initializer_list<uint8_t> bytes) {
    Buffer b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}
// Currency counts ten-thousandths, so 12500 stands for 1.25 and 125000 for 12.5. The scale does
// not multiply the amount; it is the number of decimal places handed to the BCD value.
TBcd MakeBcd(Currency amount, uint8_t scale) {
    TBcd bcd;
    CurrencyToBcd(scale, bcd, amount);
    return bcd;
}
Buffer Bcd(Currency amount, uint8_t scale) {
    return Val(MakeBcd(amount, scale));
}
// Gives the day number in the form a date field stores. An impossible date is reported by
// EXPECT_TRUE and the test goes on; ASSERT_TRUE could not be used here, because it needs a
// function returning void.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    EXPECT_TRUE(TryEncodeDate(y, m, d, n));
    return n;
}
// Milliseconds since midnight: 13:05 gives (13 * 60 + 5) * 60 * 1000 = 47100000. Ranges are not
// checked, which lets rows build times past the day, such as 25:00:01 as 90001000.
int32_t Ms(int h, int m, int s = 0, int ms = 0) {
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}
// The stored form of a timestamp is one count of milliseconds held in a double. The braces take
// the time first and the day second, the reverse of this function's parameters.
double Ts(int32_t day, int32_t ms) {
    return TimeStampToMSecs({ms, day});
}

// A guard for the process-wide separator, so a failing test leaves '.' behind.
class DecimalSeparatorScope {
  public:
    // The old separator is read in the initialiser, before the body replaces it; read afterwards,
    // it would be the new one and the destructor would restore nothing.
    explicit DecimalSeparatorScope(char separator) : saved_(UserDecimalSeparator()) {
        EXPECT_TRUE(SetUserDecimalSeparator(separator));
    }
    ~DecimalSeparatorScope() { SetUserDecimalSeparator(saved_); }

  private:
    char saved_;
};

// Rows fill these fields by position, so their order is part of every table. Target type, size and
// scale stand here in the reverse of the order in which ConvertFieldValue takes them.
struct ConversionCase {
    const char* Name;
    uint8_t SourceType;
    uint8_t SourceSize;
    Buffer Source;
    uint8_t TargetType;
    uint8_t TargetSize;
    // Counts for BCD targets alone; rows with other targets carry 0, or a value that must have no
    // effect.
    uint8_t TargetScale;
    // The expected return value. Expected is compared whether this is true or false, so a failing
    // row also states what the failure leaves behind.
    bool Converts;
    Buffer Expected;  // the whole buffer afterwards, the zeros after the value included
};

// Runs each row and carries on after a mismatch, since EXPECT_EQ does not end the test; the trace
// adds the row's name to the failure message.
void RunCases(std::initializer_list<ConversionCase> cases) {
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Conversion happens in place and the row is const, so each run needs its own copy.
        Buffer buffer = c.Source;
        EXPECT_EQ(ConvertFieldValue(c.SourceType, c.SourceSize, buffer, c.TargetScale, c.TargetSize,
                                    c.TargetType),
                  c.Converts);
        EXPECT_EQ(buffer, c.Expected);
    }
}

// Type codes under names short enough for one-line rows. Codes without an alias, such as ftBlob
// and ftNone, are written out where they are used.
constexpr uint8_t S = ftString, D = ftDate, B = ftBoolean, I16 = ftSmallInt, I32 = ftInteger,
                  F = ftFloat, N = ftBCD, Y = ftBytes, T = ftTime, TS = ftTimeStamp, W = ftWord,
                  VY = ftVarBytes, I64 = ftLargeInt;

// Serves both as the state after a failed conversion and as a source: read as an integer it is 0,
// read as a boolean it is FALSE.
const Buffer kZero{};
const Buffer kTenBytes = Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
// What remains of kTenBytes when four bytes are kept and the rest of the buffer is cleared.
const Buffer kFourBytes = Raw({1, 2, 3, 4});

// Equal types still go through size handling. A string size includes the terminator, so ten
// characters have size 11; cut to size 5, all five bytes hold text and the zero comes only after
// them. Raw bytes keep the smaller of the two sizes: 10 to 4 and 4 to 10 both leave four. A BCD
// value ignores the requested scale of 4 and stays at 2.
TEST(ConvertFieldValue, SameType) {
    const Buffer ten = Str("abcdefghij");
    RunCases({
        {"string cut to the target: no terminator inside it", S, 11, ten, S, 5, 0, true,
         Str("abcde")},
        {"string into a larger target", S, 11, ten, S, 40, 0, true, ten},
        {"bytes keep the smaller size", Y, 10, kTenBytes, Y, 4, 0, true, kFourBytes},
        {"varbytes keep the smaller size", VY, 4, kTenBytes, VY, 10, 0, true, kFourBytes},
        {"integer unchanged", I32, 4, Val(int32_t(-7)), I32, 4, 0, true, Val(int32_t(-7))},
        {"BCD keeps its own scale", N, 34, Bcd(12500, 2), N, 34, 4, true, Bcd(12500, 2)},
    });
}

// Text for a 16-bit target keeps its low bits, 70000 - 65536 = 4464 and -1 as 65535, while text
// beyond 32 bits is refused for an integer. In a time the digits after the point count
// milliseconds, so "13:05:01.5" is five milliseconds past the second. For BCD, 0.00005 is half of
// one ten-thousandth and goes to the even neighbour, 0. Dates and timestamps are the targets whose
// failure leaves a default instead of zeros.
TEST(ConvertFieldValue, FromString) {
    // Day kDateDelta is 30 December 1899. The same day also carries a text that holds a time
    // alone.
    const double defaultTimeStamp = Ts(kDateDelta, 0);
    RunCases({
        {"date", S, 11, Str("2001-03-01"), D, 4, 0, true, Val(Day(2001, 3, 1))},
        {"date that does not read holds 30 December 1899", S, 4, Str("abc"), D, 4, 0, false,
         Val(kDateDelta)},
        {"boolean true in any case", S, 5, Str("true"), B, 2, 0, true, Val(uint16_t(1))},
        {"boolean FALSE", S, 6, Str("FALSE"), B, 2, 0, true, Val(uint16_t(0))},
        {"boolean that does not read", S, 4, Str("yes"), B, 2, 0, false, kZero},
        {"smallint keeps the low 16 bits", S, 6, Str("70000"), I16, 2, 0, true, Val(int16_t(4464))},
        {"smallint that does not read", S, 3, Str("1x"), I16, 2, 0, false, kZero},
        {"integer", S, 12, Str("-2147483648"), I32, 4, 0, true, Val(int32_t(INT32_MIN))},
        {"integer that does not read leaves zero", S, 4, Str("abc"), I32, 4, 0, false, kZero},
        {"integer beyond 32 bits does not read", S, 11, Str("4294967296"), I32, 4, 0, false, kZero},
        {"float in canonical text", S, 5, Str("12.5"), F, 8, 0, true, Val(12.5)},
        {"float with a comma does not read", S, 5, Str("12,5"), F, 8, 0, false, kZero},
        {"float beyond the stored float", S, 6, Str("1e400"), F, 8, 0, false, kZero},
        {"BCD with the target scale", S, 5, Str("12.5"), N, 34, 2, true, Bcd(125000, 2)},
        {"BCD places past the fourth round half to even", S, 8, Str("0.00005"), N, 34, 4, true,
         Bcd(0, 4)},
        {"BCD beyond the currency range", S, 21, Str("1000000000000000"), N, 34, 4, false, kZero},
        {"BCD scale too large for the digits", S, 6, Str("12345"), N, 34, 30, false, kZero},
        {"bytes: the first bytes of the text", S, 11, Str("abcdefghij"), Y, 4, 0, true,
         Str("abcd")},
        {"varbytes: the whole text and its terminator", S, 4, Str("abc"), VY, 10, 0, true,
         Str("abc")},
        {"time", S, 11, Str("13:05:01.5"), T, 4, 0, true, Val(Ms(13, 5, 1, 5))},
        {"time that does not read", S, 6, Str("25:00"), T, 4, 0, false, kZero},
        {"timestamp: date and time", S, 17, Str("2001-03-01 13:05"), TS, 8, 0, true,
         Val(Ts(Day(2001, 3, 1), Ms(13, 5)))},
        {"timestamp: a time alone", S, 6, Str("13:05"), TS, 8, 0, true,
         Val(Ts(kDateDelta, Ms(13, 5)))},
        {"timestamp: a date alone", S, 11, Str("2001-03-01"), TS, 8, 0, true,
         Val(Ts(Day(2001, 3, 1), 0))},
        {"timestamp that does not read holds 30 December 1899 00:00", S, 4, Str("abc"), TS, 8, 0,
         false, Val(defaultTimeStamp)},
        {"word keeps the low 16 bits", S, 3, Str("-1"), W, 2, 0, true, Val(uint16_t(65535))},
        {"largeint", S, 20, Str("-9223372036854775808"), I64, 8, 0, true, Val(INT64_MIN)},
        {"largeint that does not read", S, 3, Str("1.5"), I64, 8, 0, false, kZero},
        {"no rule: BLOB", S, 4, Str("abc"), ftBlob, 8, 0, false, kZero},
    });
}

// A date is stored as a four-byte day number, yet it has no rule for integer; the number is
// reachable only as raw bytes. Bytes and varbytes take the smaller size, so a varbytes target of
// 10 receives the four stored bytes and zeros. Day numbers outside the calendar, such as 0 and -5,
// fail as soon as the target has to interpret them.
TEST(ConvertFieldValue, FromDate) {
    const Buffer march = Val(Day(2001, 3, 1));
    RunCases({
        {"string", D, 4, march, S, 20, 0, true, Str("2001-03-01")},
        {"string cut to the target size", D, 4, march, S, 4, 0, true, Str("2001")},
        {"string of day 0 fails", D, 4, Val(int32_t(0)), S, 20, 0, false, kZero},
        {"bytes", D, 4, march, Y, 2, 0, true, Raw({march[0], march[1]})},
        {"varbytes", D, 4, march, VY, 10, 0, true, march},
        {"timestamp at 00:00", D, 4, march, TS, 8, 0, true, Val(Ts(Day(2001, 3, 1), 0))},
        {"timestamp of an invalid day fails", D, 4, Val(int32_t(-5)), TS, 8, 0, false, kZero},
        {"no rule: integer", D, 4, march, I32, 4, 0, false, kZero},
        {"no rule: time", D, 4, march, T, 4, 0, false, kZero},
    });
}

TEST(ConvertFieldValue, FromBoolean) {
    const Buffer t = Val(uint16_t(1)), f = Val(uint16_t(0));
    // The form in which operators compute TRUE. Numeric targets must normalise it to 1, or a
    // smallint would receive -1; a bytes target copies it as it stands.
    const Buffer allOnes = Val(uint16_t(0xFFFF));
    RunCases({
        {"string True", B, 2, t, S, 10, 0, true, Str("True")},
        {"string False", B, 2, f, S, 10, 0, true, Str("False")},
        {"smallint of all ones is 1", B, 2, allOnes, I16, 2, 0, true, Val(int16_t(1))},
        {"integer", B, 2, t, I32, 4, 0, true, Val(int32_t(1))},
        {"word", B, 2, f, W, 2, 0, true, Val(uint16_t(0))},
        {"largeint", B, 2, t, I64, 8, 0, true, Val(int64_t(1))},
        {"BCD 1 with the target scale", B, 2, t, N, 34, 2, true, Bcd(10000, 2)},
        {"bytes", B, 2, allOnes, Y, 2, 0, true, allOnes},
        {"varbytes", B, 2, t, VY, 1, 0, true, Raw({1})},
        {"float fails", B, 2, t, F, 8, 0, false, kZero},
        {"no rule: date", B, 2, t, D, 4, 0, false, kZero},
    });
}

// Widening follows the source type: smallint extends its sign and word fills with zeros. Between
// the two the 16 bits are kept and only their reading changes. For BCD the value is scaled to
// Currency, so 65535 becomes the amount 655350000.
TEST(ConvertFieldValue, FromSmallIntAndWord) {
    // minus1 here and top below hold the same two bytes, FF FF. Only the source type passed with
    // them decides whether they mean -1 or 65535.
    const Buffer minus5 = Val(int16_t(-5)), minus1 = Val(int16_t(-1));
    const Buffer top = Val(uint16_t(65535));
    RunCases({
        {"smallint: string", I16, 2, minus5, S, 10, 0, true, Str("-5")},
        {"smallint: boolean of a non-zero value", I16, 2, minus5, B, 2, 0, true, Val(uint16_t(1))},
        {"smallint: boolean of 0", I16, 2, kZero, B, 2, 0, true, Val(uint16_t(0))},
        {"smallint: integer sign-extended", I16, 2, minus5, I32, 4, 0, true, Val(int32_t(-5))},
        {"smallint: largeint sign-extended", I16, 2, minus5, I64, 8, 0, true, Val(int64_t(-5))},
        {"smallint: float", I16, 2, minus5, F, 8, 0, true, Val(-5.0)},
        {"smallint: BCD", I16, 2, minus5, N, 34, 2, true, Bcd(-50000, 2)},
        {"smallint: word keeps the bits", I16, 2, minus1, W, 2, 0, true, top},
        {"smallint: bytes", I16, 2, minus1, Y, 1, 0, true, Raw({0xFF})},
        {"smallint: varbytes", I16, 2, minus5, VY, 2, 0, true, minus5},
        {"smallint: no rule for date", I16, 2, minus5, D, 4, 0, false, kZero},
        {"word: string unsigned", W, 2, top, S, 10, 0, true, Str("65535")},
        {"word: boolean", W, 2, top, B, 2, 0, true, Val(uint16_t(1))},
        {"word: smallint keeps the bits", W, 2, top, I16, 2, 0, true, minus1},
        {"word: integer zero-extended", W, 2, top, I32, 4, 0, true, Val(int32_t(65535))},
        {"word: largeint zero-extended", W, 2, top, I64, 8, 0, true, Val(int64_t(65535))},
        {"word: float", W, 2, top, F, 8, 0, true, Val(65535.0)},
        {"word: BCD", W, 2, top, N, 34, 0, true, Bcd(655350000, 0)},
        {"word: bytes", W, 2, top, Y, 2, 0, true, top},
        {"word: varbytes", W, 2, top, VY, 2, 0, true, top},
        {"word: no rule for time", W, 2, top, T, 4, 0, false, kZero},
    });
}

// Narrowing keeps the low bits and does not fail: -7 as a word is 65536 - 7 = 65529, and
// 0x123456789 as an integer is 0x23456789. BCD is the target that can refuse, because the value
// passes through Currency: 1000000000000000 times 10000 is 10^19, above the 64-bit limit of about
// 9.22 * 10^18.
TEST(ConvertFieldValue, FromIntegerAndLargeInt) {
    const Buffer big = Val(int32_t(70000)), minus7 = Val(int32_t(-7));
    const Buffer huge = Val(int64_t(0x123456789));
    // 2^53 + 1 is the smallest positive integer a double cannot hold. It lies midway between two
    // doubles and goes to the even one, 2^53.
    const Buffer odd = Val((int64_t(1) << 53) + 1);
    RunCases({
        {"integer: string", I32, 4, minus7, S, 12, 0, true, Str("-7")},
        {"integer: smallint keeps the low 16 bits", I32, 4, big, I16, 2, 0, true,
         Val(int16_t(4464))},
        {"integer: word keeps the low 16 bits", I32, 4, minus7, W, 2, 0, true,
         Val(uint16_t(65529))},
        {"integer: float", I32, 4, minus7, F, 8, 0, true, Val(-7.0)},
        {"integer: BCD", I32, 4, Val(INT32_MIN), N, 34, 4, true,
         Bcd(int64_t(INT32_MIN) * 10000, 4)},
        {"integer: largeint sign-extended", I32, 4, minus7, I64, 8, 0, true, Val(int64_t(-7))},
        {"integer: bytes", I32, 4, big, Y, 4, 0, true, big},
        {"integer: varbytes", I32, 4, big, VY, 3, 0, true, Raw({big[0], big[1], big[2]})},
        {"integer: boolean (0 is FALSE, else TRUE)", I32, 4, big, B, 2, 0, true, Val(uint16_t(1))},
        {"largeint: string", I64, 8, Val(INT64_MIN), S, 30, 0, true, Str("-9223372036854775808")},
        {"largeint: smallint keeps the low 16 bits", I64, 8, huge, I16, 2, 0, true,
         Val(int16_t(0x6789))},
        {"largeint: word keeps the low 16 bits", I64, 8, huge, W, 2, 0, true,
         Val(uint16_t(0x6789))},
        {"largeint: integer keeps the low 32 bits", I64, 8, huge, I32, 4, 0, true,
         Val(int32_t(0x23456789))},
        {"largeint: float is the nearest", I64, 8, odd, F, 8, 0, true,
         Val(double(int64_t(1) << 53))},
        {"largeint: BCD", I64, 8, Val(int64_t(-12)), N, 34, 1, true, Bcd(-120000, 1)},
        {"largeint: BCD beyond the currency range fails", I64, 8, Val(int64_t(1000000000000000)), N,
         34, 4, false, kZero},
        {"largeint: bytes", I64, 8, huge, Y, 8, 0, true, huge},
        {"largeint: varbytes", I64, 8, huge, VY, 8, 0, true, huge},
        {"largeint: boolean", I64, 8, kZero, B, 2, 0, true, Val(uint16_t(0))},
        {"largeint: no rule for timestamp", I64, 8, huge, TS, 8, 0, false, kZero},
    });
}

// Integer targets share one path: cut toward zero to 64 bits, then keep the low bits. So
// 4294967297.9 becomes 2^32 + 1 and, as an integer, 1. The range test belongs to the 64-bit step,
// which is why -1e19 fails even for a smallint while 70000.5 gives 4464. BCD rounds to the nearest
// ten-thousandth instead, 1.23456 to 1.2346; cutting there would turn 12.34 into 12.3399.
TEST(ConvertFieldValue, FromFloat) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RunCases({
        {"string", F, 8, Val(2.5), S, 20, 0, true, Str("2.5")},
        {"integer rounds toward zero", F, 8, Val(-2.7), I32, 4, 0, true, Val(int32_t(-2))},
        {"integer keeps the low 32 bits of the 64-bit value", F, 8, Val(4294967297.9), I32, 4, 0,
         true, Val(int32_t(1))},
        {"smallint keeps the low 16 bits", F, 8, Val(70000.5), I16, 2, 0, true, Val(int16_t(4464))},
        {"word", F, 8, Val(-1.5), W, 2, 0, true, Val(uint16_t(65535))},
        {"largeint rounds toward zero", F, 8, Val(-9.2233720368547e18), I64, 8, 0, true,
         Val(int64_t(-9223372036854700032))},
        {"beyond the 64-bit range fails", F, 8, Val(9.3e18), I64, 8, 0, false, kZero},
        {"beyond the 64-bit range fails for narrow targets too", F, 8, Val(-1e19), I16, 2, 0, false,
         kZero},
        {"NaN fails", F, 8, Val(nan), I32, 4, 0, false, kZero},
        {"BCD 2.5 with scale 4", F, 8, Val(2.5), N, 34, 4, true, Bcd(25000, 4)},
        {"BCD rounds to four places", F, 8, Val(1.23456), N, 34, 4, true, Bcd(12346, 4)},
        {"BCD of 12.34, which binary holds as 12.3399...", F, 8, Val(12.34), N, 34, 2, true,
         Bcd(123400, 2)},
        {"BCD of 1.1", F, 8, Val(1.1), N, 34, 1, true, Bcd(11000, 1)},
        {"BCD of -0.29", F, 8, Val(-0.29), N, 34, 2, true, Bcd(-2900, 2)},
        {"BCD beyond the currency range fails", F, 8, Val(1e15), N, 34, 4, false, kZero},
        {"bytes", F, 8, Val(2.5), Y, 8, 0, true, Val(2.5)},
        {"varbytes", F, 8, Val(2.5), VY, 8, 0, true, Val(2.5)},
        {"boolean fails", F, 8, Val(1.0), B, 2, 0, false, kZero},
    });
}

// Integer targets drop the fraction toward zero: -27000 is -2.7 and gives -2, and 700000000 is
// 70000 and gives 4464 as a word. Boolean looks at the whole amount before any cut, so 0.5 is TRUE
// although its integer value would be 0. Text drops trailing zeros whatever the scale, so 3 with
// scale 2 reads "3".
TEST(ConvertFieldValue, FromBcd) {
    // Starts from a well-formed 1 and spoils a single digit byte, so the failure can come from
    // nothing but the digits.
    Buffer malformed = Bcd(10000, 2);
    malformed[2] = 0xAB;  // nibbles above 9
    RunCases({
        {"string in the general form", N, 34, Bcd(25000, 4), S, 20, 0, true, Str("2.5")},
        {"string of a whole amount", N, 34, Bcd(30000, 2), S, 20, 0, true, Str("3")},
        {"string of the smallest amount", N, 34, Val(MakeBcd(INT64_MIN, 4)), S, 30, 0, true,
         Str("-922337203685477.5808")},
        {"smallint rounds toward zero", N, 34, Bcd(-27000, 1), I16, 2, 0, true, Val(int16_t(-2))},
        {"integer", N, 34, Bcd(27000, 1), I32, 4, 0, true, Val(int32_t(2))},
        {"word keeps the low 16 bits", N, 34, Bcd(700000000, 0), W, 2, 0, true,
         Val(uint16_t(4464))},
        {"largeint", N, 34, Bcd(-123456789, 4), I64, 8, 0, true, Val(int64_t(-12345))},
        {"float", N, 34, Bcd(-12500, 2), F, 8, 0, true, Val(-1.25)},
        {"bytes: the 34-byte form", N, 34, Bcd(12500, 2), Y, 34, 0, true, Bcd(12500, 2)},
        {"varbytes", N, 34, Bcd(12500, 2), VY, 2, 0, true,
         Raw({Bcd(12500, 2)[0], Bcd(12500, 2)[1]})},
        {"boolean: a fraction is TRUE", N, 34, Bcd(5000, 1), B, 2, 0, true, Val(uint16_t(1))},
        {"malformed digits fail", N, 34, malformed, I32, 4, 0, false, kZero},
    });
}

// Raw bytes are copied into the target's layout without interpretation, up to the smaller size.
// Four varbytes meeting an eight-byte float fill only its first four bytes, and the rest stay
// zero. A date produced this way need not be a real day.
TEST(ConvertFieldValue, FromRawBytes) {
    RunCases({
        {"bytes to integer", Y, 10, kTenBytes, I32, 4, 0, true, kFourBytes},
        {"bytes to string", Y, 10, kTenBytes, S, 4, 0, true, kFourBytes},
        {"bytes to date", Y, 4, kTenBytes, D, 4, 0, true, kFourBytes},
        {"bytes to varbytes", Y, 10, kTenBytes, VY, 4, 0, true, kFourBytes},
        {"varbytes to float", VY, 4, kTenBytes, F, 8, 0, true, kFourBytes},
        {"varbytes to bytes", VY, 10, kTenBytes, Y, 4, 0, true, kFourBytes},
        {"bytes to BLOB fails", Y, 10, kTenBytes, ftBlob, 8, 0, false, kZero},
    });
}

// Times outside the day are wrapped into it before they become text: 90001000 - 86400000 = 3601000
// shows as 01:00:01. INT32_MIN plus 25 days of 86400000 is 12516352, hence 03:28:36.352. A
// timestamp is rounded to whole milliseconds first and split into day and time afterwards; with
// 0.6 added to the last millisecond of 1 March, the date is therefore 2 March.
TEST(ConvertFieldValue, FromTimeAndTimeStamp) {
    const Buffer time = Val(Ms(13, 5));
    const int32_t march = Day(2001, 3, 1);
    const Buffer stamp = Val(Ts(march, Ms(13, 5)));
    RunCases({
        {"time: string in 24-hour form", T, 4, time, S, 10, 0, true, Str("13:05")},
        // Arithmetic leaves times outside the day; their text is the time of day they show.
        {"time: string of midnight past the day", T, 4, Val(kMSecsPerDay), S, 10, 0, true,
         Str("00:00")},
        {"time: string of 25:00:01", T, 4, Val(Ms(25, 0, 1)), S, 10, 0, true, Str("01:00:01")},
        {"time: string of a second before midnight", T, 4, Val(int32_t(-1000)), S, 10, 0, true,
         Str("23:59:59")},
        {"time: string of the lowest time", T, 4, Val(INT32_MIN), S, 14, 0, true,
         Str("03:28:36.352")},
        {"time: timestamp on 30 December 1899", T, 4, time, TS, 8, 0, true,
         Val(Ts(kDateDelta, Ms(13, 5)))},
        {"time: bytes", T, 4, time, Y, 4, 0, true, time},
        {"time: varbytes", T, 4, time, VY, 4, 0, true, time},
        {"time: no rule for date", T, 4, time, D, 4, 0, false, kZero},
        {"timestamp: string", TS, 8, stamp, S, 30, 0, true, Str("2001-03-01 13:05")},
        {"timestamp: date", TS, 8, stamp, D, 4, 0, true, Val(march)},
        {"timestamp: time", TS, 8, stamp, T, 4, 0, true, Val(int32_t(47100000))},
        {"timestamp: milliseconds round before the split", TS, 8,
         Val(Ts(march, kMSecsPerDay - 1) + 0.6), D, 4, 0, true, Val(march + 1)},
        {"timestamp: a half millisecond rounds to even", TS, 8, Val(Ts(march, 0) + 2.5), T, 4, 0,
         true, Val(int32_t(2))},
        {"timestamp: before year 1 fails", TS, 8, Val(-1.0), D, 4, 0, false, kZero},
        {"timestamp: bytes", TS, 8, stamp, Y, 8, 0, true, stamp},
        {"timestamp: varbytes", TS, 8, stamp, VY, 8, 0, true, stamp},
        {"timestamp: no rule for float", TS, 8, stamp, F, 8, 0, false, kZero},
    });
}

// With a source type that carries no value here, the call returns true and changes no byte, not
// even those beyond the sizes given. This is the opposite of a BLOB target, which fails and clears
// the buffer.
TEST(ConvertFieldValue, ValuelessSourcesAreLeftAlone) {
    const Buffer junk = kTenBytes;
    RunCases({
        {"BLOB", ftBlob, 8, junk, S, 10, 0, true, junk},
        {"type 0", ftNone, 0, junk, I32, 4, 0, true, junk},
        {"a reserved code", ftReserved13, 4, junk, I32, 4, 0, true, junk},
    });
}

// Sizes are bytes of up to 255 while the buffer holds 251, so a size can exceed it. Here 255 must
// act as 251: the text is 251 sevens, too large for an integer, and the copies keep all 251 with
// no room for a zero after them.
TEST(ConvertFieldValue, SizesAreCutToTheBuffer) {
    // No terminator in the whole buffer: nothing may be read or written past it.
    Buffer full;
    full.fill('7');
    Buffer buffer = full;
    EXPECT_FALSE(ConvertFieldValue(S, 255, buffer, 0, 4, I32));
    // The failed call above has cleared the buffer, so it is filled again before the next one.
    buffer = full;
    EXPECT_TRUE(ConvertFieldValue(S, 255, buffer, 0, 255, S));
    EXPECT_EQ(buffer, full);
    buffer = full;
    EXPECT_TRUE(ConvertFieldValue(Y, 255, buffer, 0, 255, VY));
    EXPECT_EQ(buffer, full);
}

// Every pair of type codes over random bytes and sizes: the converter never reads or writes
// past its buffer (the sanitizer build watches), never raises, and a failure leaves zeros.
TEST(ConvertFieldValue, EveryPairOverRandomBytesIsSafe) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    const auto next = [&seed] {
        // A linear congruential step that relies on unsigned arithmetic wrapping at 32 bits. The
        // top byte is used because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        return uint8_t(seed >> 24);
    };
    for (int round = 0; round < 4; ++round) {
        // Codes run to 19, one past the last code in the CAST matrix below, so an unknown type is
        // tried on both sides.
        for (uint8_t source = 0; source < 20; ++source) {
            for (uint8_t target = 0; target < 20; ++target) {
                Buffer buffer;
                for (uint8_t& b : buffer) b = next();
                // Sizes cover 0 to 255, including values above the buffer size, and scales go up
                // to 39. The three are drawn in the order written, which keeps the sequence
                // reproducible.
                const uint8_t sourceSize = next(), targetSize = next(), scale = next() % 40;
                const bool converted =
                    ConvertFieldValue(source, sourceSize, buffer, scale, targetSize, target);
                // What a success leaves depends on the random bytes, so only failures between
                // different types are checked for zeros.
                if (converted || source == target) continue;
                SCOPED_TRACE(testing::Message() << int(source) << " to " << int(target));
                // A failed text leaves a default day or timestamp at the front instead of zeros.
                // Eight bytes cover the wider of the two, the timestamp.
                const size_t from = source == S && (target == D || target == TS) ? 8 : 0;
                EXPECT_TRUE(std::all_of(buffer.begin() + std::ptrdiff_t(from), buffer.end(),
                                        [](uint8_t b) { return b == 0; }));
            }
        }
    }
}

// The separator affects BCD alone, in both directions: under a comma "12,5" reads as BCD and not
// as a float, and "12.5" the other way round. Float text keeps the point whatever the setting.
TEST(ConvertFieldValue, BcdTextFollowsTheUserSeparator) {
    // It needs a name: an unnamed temporary would be destroyed at the semicolon and restore the
    // separator before the rows run.
    const DecimalSeparatorScope comma(',');
    RunCases({
        {"12,5 converts to BCD", S, 5, Str("12,5"), N, 34, 2, true, Bcd(125000, 2)},
        {"12,5 fails as a float", S, 5, Str("12,5"), F, 8, 0, false, kZero},
        {"12.5 converts to a float", S, 5, Str("12.5"), F, 8, 0, true, Val(12.5)},
        {"12.5 fails as BCD", S, 5, Str("12.5"), N, 34, 2, false, kZero},
        {"BCD text uses the comma", N, 34, Bcd(-125000, 2), S, 20, 0, true, Str("-12,5")},
        {"floats stay canonical", F, 8, Val(-12.5), S, 20, 0, true, Str("-12.5")},
    });
}

// The first check also requires '.' to be in force on entry, so it depends on earlier tests having
// restored it. The last one shows that a refused character leaves the current separator in place.
// A zero character is refused too.
TEST(UserDecimalSeparator, RefusesCharactersOfTheNumberItself) {
    EXPECT_EQ(UserDecimalSeparator(), '.');
    for (char c : {'0', '9', '+', '-', 'e', 'E', ' ', '\0'})
        EXPECT_FALSE(SetUserDecimalSeparator(c));
    EXPECT_EQ(UserDecimalSeparator(), '.');
}

// These rules are narrower than those of ConvertFieldValue: boolean to integer, time to timestamp
// and string to integer convert there but have no rule here. Where both have a rule the numbers
// agree: integers keep low bits, so 0x100000005 gives 5, and fractions are cut toward zero, so
// 2.9999 gives 2, while a float going to BCD is rounded.
TEST(CoerceValueToType, Rules) {
    // No sizes appear in these rows: the function is given none, and the two types determine how
    // many bytes are read and written.
    struct Case {
        const char* Name;
        Buffer Source;
        uint8_t SourceType;
        uint8_t TargetType;
        uint8_t TargetScale;
        bool Coerces;
        Buffer Expected;
    };
    const int32_t march = Day(2001, 3, 1);
    const Case cases[] = {
        {"integer to smallint: low 16 bits", Val(int32_t(70000)), I32, I16, 0, true,
         Val(int16_t(4464))},
        {"largeint to word: low 16 bits", Val(int64_t(-1)), I64, W, 0, true, Val(uint16_t(65535))},
        {"float to smallint toward zero", Val(-2.7), F, I16, 0, true, Val(int16_t(-2))},
        {"BCD to word toward zero", Bcd(29999, 4), N, W, 0, true, Val(uint16_t(2))},
        {"smallint to integer sign-extended", Val(int16_t(-3)), I16, I32, 0, true,
         Val(int32_t(-3))},
        {"word to integer zero-extended", Val(uint16_t(65535)), W, I32, 0, true,
         Val(int32_t(65535))},
        {"largeint to integer: low 32 bits", Val(int64_t(0x100000005)), I64, I32, 0, true,
         Val(int32_t(5))},
        {"float 2.5 to integer compares as 2", Val(2.5), F, I32, 0, true, Val(int32_t(2))},
        {"BCD to integer toward zero", Bcd(-25000, 4), N, I32, 0, true, Val(int32_t(-2))},
        {"integer to largeint", Val(int32_t(-9)), I32, I64, 0, true, Val(int64_t(-9))},
        {"float beyond 64 bits does not coerce", Val(1e19), F, I64, 0, false, kZero},
        {"NaN does not coerce", Val(std::nan("")), F, I32, 0, false, kZero},
        {"largeint to float: nearest", Val((int64_t(1) << 53) + 1), I64, F, 0, true,
         Val(double(int64_t(1) << 53))},
        {"BCD to float", Bcd(12500, 2), N, F, 0, true, Val(1.25)},
        {"integer to BCD with the target scale", Val(int32_t(3)), I32, N, 2, true, Bcd(30000, 2)},
        {"float to BCD rounds to the nearest amount", Val(1.23456), F, N, 4, true, Bcd(12346, 4)},
        {"float 12.34 to BCD is 12.34, not 12.3399", Val(12.34), F, N, 2, true, Bcd(123400, 2)},
        {"float 1.1 to BCD", Val(1.1), F, N, 4, true, Bcd(11000, 4)},
        {"largeint to BCD beyond the currency range", Val(INT64_MAX), I64, N, 4, false, kZero},
        {"timestamp to date: its day", Val(Ts(march, Ms(12, 0))), TS, D, 0, true, Val(march)},
        {"date to timestamp at 00:00", Val(march), D, TS, 0, true, Val(Ts(march, 0))},
        {"no rule: date to integer", Val(march), D, I32, 0, false, kZero},
        {"no rule: boolean to integer", Val(uint16_t(1)), B, I32, 0, false, kZero},
        {"no rule: time to timestamp", Val(Ms(1, 0)), T, TS, 0, false, kZero},
        {"no rule: string", Str("12"), S, I32, 0, false, kZero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts as zeros because the function writes only the target's layout; the bytes after it
        // must still match the zero-filled Expected.
        Buffer out{};
        EXPECT_EQ(CoerceValueToType(c.Source, c.SourceType, c.TargetType, c.TargetScale, out),
                  c.Coerces);
        EXPECT_EQ(out, c.Expected);
    }
}

// Each call is short on one side only: four bytes for an eight-byte source, then 33 for a BCD
// target that needs 34. Either way the output must stay untouched.
TEST(CoerceValueToType, RefusesSpansShorterThanTheLayouts) {
    const Buffer source = Val(int64_t(5));
    Buffer out{};
    EXPECT_FALSE(CoerceValueToType(std::span(source).first(4), I64, I32, 0, out));
    EXPECT_FALSE(CoerceValueToType(source, I64, N, 0, std::span(out).first(33)));
    EXPECT_EQ(out, kZero);
}

// Transcribed from the CAST rule: one row per target type, one column per source type
// 0..18 ('x' accepted).
TEST(IsCastTypeCompatible, GoldenMatrix) {
    // Read as golden[target][source]: row 2 accepts sources 0, 1, 2, 9, 11 and 15. Rows 0, 13, 14,
    // 16 and 17 accept nothing, while 1, 3, 9 and 15 accept each of the 19 sources. A new type
    // code needs a row, a further character in each row, and higher loop limits.
    const char* const golden[19] = {
        //  source 0123456789012345678
        /* 0  */ "...................",
        /* 1  */ "xxxxxxxxxxxxxxxxxxx",
        /* 2  */ "xxx......x.x...x...",
        /* 3  */ "xxxxxxxxxxxxxxxxxxx",
        /* 4  */ "xx..xxx.xx..x..x..x",
        /* 5  */ "xx..xxxxxx..x..x..x",
        /* 6  */ "xx...xxxxx..x..x..x",
        /* 7  */ "xx...xxxxx..x..x..x",
        /* 8  */ "xx...xxxxx..x..x..x",
        /* 9  */ "xxxxxxxxxxxxxxxxxxx",
        /* 10 */ "xx.......xxx...x...",
        /* 11 */ "xxx......xxx...x...",
        /* 12 */ "xx..xxxxxx..x..x..x",
        /* 13 */ "...................",
        /* 14 */ "...................",
        /* 15 */ "xxxxxxxxxxxxxxxxxxx",
        /* 16 */ "...................",
        /* 17 */ "...................",
        /* 18 */ "xx...xxxxx..x..x..x",
    };
    // The target comes first in the call, unlike in ConvertFieldValue. The codes are cast to int
    // for the message because a uint8_t would be printed as a character.
    for (uint8_t target = 0; target < 19; ++target)
        for (uint8_t source = 0; source < 19; ++source)
            EXPECT_EQ(IsCastTypeCompatible(target, source), golden[target][source] == 'x')
                << "target " << int(target) << " source " << int(source);
    // A code outside the table is refused on either side, even next to a partner that accepts many
    // types.
    EXPECT_FALSE(IsCastTypeCompatible(40, ftString));
    EXPECT_FALSE(IsCastTypeCompatible(ftInteger, 40));
}

// Literals are held to the field's range, unlike conversion: 65536 is refused for a word, where
// ConvertFieldValue would keep its low bits. The words for the current date and time match in any
// case, and a timestamp accepts all three, but a date does not accept CURRENT_TIME. A leading $
// marks hexadecimal, so $7FFFFFFF is 2147483647. Numbers need the point, and "1" is not a boolean.
TEST(IsValidLiteralForType, Table) {
    struct Case {
        std::string_view Text;
        uint8_t Type;
        bool Valid;
    };
    const Case cases[] = {
        {"", I32, true},
        {"", D, true},
        {"current_date", D, true},
        {"2001-02-29", D, false},
        {"2001-03-01", D, true},
        {"CURRENT_TIME", D, false},
        {"Current_Time", T, true},
        {"13:05", T, true},
        {"25:05", T, false},
        {"CURRENT_TIMESTAMP", TS, true},
        {"current_date", TS, true},
        {"CURRENT_TIME", TS, true},
        {"2001-03-01 13:05", TS, true},
        {"13:05", TS, true},
        {"2001-03-01", TS, true},
        {"tomorrow", TS, false},
        {"65536", W, false},
        {"65535", W, true},
        {"-32769", I16, false},
        {"$7FFFFFFF", I32, true},
        {"9223372036854775807", I64, true},
        {"true", B, true},
        {"1", B, false},
        {"1.5e3", F, true},
        {"1,5", F, false},
        {"1.25", N, true},
        {"anything", S, true},
        {"anything", Y, true},
        {"anything", VY, true},
        {"anything", ftBlob, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidLiteralForType(c.Text, c.Type), c.Valid)
            << "'" << c.Text << "' type " << int(c.Type);
}

// The value 2 shows that the test is for non-zero and not for the low bit: masking with 1 would
// turn 2 into 0 and so TRUE into FALSE.
TEST(NormalizeBoolean, AnyNonZeroIsOne) {
    EXPECT_EQ(NormalizeBoolean(0), 0);
    EXPECT_EQ(NormalizeBoolean(1), 1);
    EXPECT_EQ(NormalizeBoolean(0xFFFF), 1);
    EXPECT_EQ(NormalizeBoolean(2), 1);
}

}  // namespace
}  // namespace ostrim
