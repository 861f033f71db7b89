/*
 * Pins down the exact results of the rounding, power, byte-run, min/max and list-copy helpers with
 * worked values. Tables of cases run through a loop whose trace names the failing row, and calls
 * that must fail are compared by engine error code. Currency rounding is checked a second way, by
 * comparing random values with a long double calculation that itself calls CurrencyPower and
 * TruncCurrency. The tests share only the two limit constants, so they can run in any order.
 */
#include "numeric_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "engine_error.h"
#include "file_test_support.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;

// Currency counts ten-thousandths in a 64-bit integer: 12346 is 1.2346 and kMax is
// 922337203685477.5807.
constexpr Currency kMax = std::numeric_limits<Currency>::max();
constexpr Currency kMin = std::numeric_limits<Currency>::min();

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. At 255 places 1.5e300 must come back
// unchanged, though scaled by 1E255 it would be far past the range of a double.
TEST(NumericUtils, RoundFloat) {
    struct Case {
        long double Value;
        uint8_t Places;
        double Expected;
    } cases[] = {
        {2.5L, 0, 3},
        {-2.5L, 0, -3},
        {2.4999L, 0, 2},
        {1.234L, 2, 1.23},
        {1.2351L, 2, 1.24},
        {-1.2351L, 2, -1.24},
        {0, 7, 0},
        {123.456L, 1, 123.5},
        {-0.5L, 0, -1},
        {0.05L, 1, 0.1},
        {1e300L, 2, 1e300},
        {12345.678L, 0, 12346},
        {1.5e300L, 255, 1.5e300},
        {1.5e-300L, 255, 0},  // 255 places: divides by 1E-255
    };
    for (const auto& c : cases) {
        // The places are cast to int because a uint8_t would print as a character.
        SCOPED_TRACE(testing::Message() << double(c.Value) << " to " << int(c.Places));
        EXPECT_DOUBLE_EQ(double(RoundFloat(c.Places, c.Value)), c.Expected);
    }
    EXPECT_EQ(RoundFloat(3, 0), 0);
}

// The exponent comes first: FloatPower(3, 2) is 2 cubed, 8. Exponent 0 gives 1 even for base 0.
TEST(NumericUtils, FloatPowerAndTrunc) {
    EXPECT_EQ(FloatPower(0, 5), 1);
    EXPECT_EQ(FloatPower(0, 0), 1);
    EXPECT_EQ(FloatPower(7, 0), 0);
    EXPECT_EQ(FloatPower(1, 0.1L), 0.1L);
    EXPECT_EQ(FloatPower(3, 2), 8);
    EXPECT_EQ(FloatPower(2, -3), 9);
    // The comparison is exact, so the result must carry the same rounding as these successive
    // multiplications.
    EXPECT_EQ(FloatPower(3, 0.1L), 0.1L * 0.1L * 0.1L);
    EXPECT_EQ(TruncFloat(-2.7L), -2);
    EXPECT_EQ(TruncFloat(2.7L), 2);
}

TEST(NumericUtils, RoundCurrency) {
    struct Case {
        Currency Value;
        uint8_t Places;
        Currency Expected;
    } cases[] = {
        {25000, 0, 30000},
        {-25000, 0, -30000},
        {24999, 0, 20000},
        {12346, 3, 12350},
        {12344, 3, 12340},
        {12345, 3, 12350},
        {-12345, 3, -12350},
        {12346, 4, 12346},
        {12346, 7, 12346},
        {12500, 1, 13000},
        {-12500, 1, -13000},
        {12499, 1, 12000},
        {1, 0, 0},
        {5000, 0, 10000},
        {-5000, 0, -10000},
        {0, 2, 0},
        {kMax, 4, kMax},
        {kMin, 4, kMin},
        {kMax - 4999, 0, kMax - 5807},
        // The value over f = 10^(4 - places) times 10000 leaves 64 bits here; the result
        // does not, so it is given.
        {9000000000000000055, 1, 9000000000000000000},
        {-9000000000000000055, 1, -9000000000000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Value << " to " << int(c.Places));
        EXPECT_EQ(RoundCurrency(c.Places, c.Value), c.Expected);
    }
    // Rounding up to ...478 whole units would need 9223372036854780000, which is above kMax.
    EXPECT_EQ(ErrorCodeOf([] { RoundCurrency(0, kMax); }), OSTRIM_FLDLIMIT);
    // The fraction .5808 rounds to .581, two units below kMin; at two places it becomes .58, which
    // still fits.
    EXPECT_EQ(ErrorCodeOf([] { RoundCurrency(3, kMin); }), OSTRIM_FLDLIMIT);
    EXPECT_EQ(RoundCurrency(2, kMin), kMin + 8);
}

// The steps as first written, in extended precision on the scaled integers: where they
// stay inside 64 bits, the integer rounding must give the same.
Currency RoundCurrencyInExtended(uint8_t n, Currency v) {
    if (v == 0) return 0;
    // CurrencyPower(5, 1000) is 0, so without this clamp the division by f would be by zero.
    if (n > 4) n = 4;
    if (n == 0) return TruncCurrency(v > 0 ? v + 5000 : v - 5000);
    const long double f = (long double)CurrencyPower(n, 1000);
    const long double half = v > 0 ? 0.5L : -0.5L;
    // For 12346 at 3 places f is 10: 1234.6 + 0.5 gives e = 12351000, h drops the fraction to
    // 12350000, and f * h / 10000 is 12350.
    const Currency e = std::llrint((v / f + half) * 10000);
    const Currency h = TruncCurrency(e);
    return std::llrint(f * h / 10000);
}

TEST(NumericUtils, RoundCurrencyMatchesTheExtendedSteps) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        // With f at its smallest, 1, the scaled product stays near 1.1e16, well inside 64 bits.
        const Currency v = Currency(rng() >> 24) * ((rng() & 1) ? 1 : -1);  // below 2^40
        // Draws 0 to 5, so the clamp above 4 places is exercised too.
        const auto n = uint8_t(rng() % 6);
        ASSERT_EQ(RoundCurrency(n, v), RoundCurrencyInExtended(n, v)) << v << " to " << int(n);
    }
}

TEST(NumericUtils, CurrencyPower) {
    struct Case {
        uint8_t Exponent;
        Currency Base, Expected;
    } cases[] = {
        {0, 12345, 10000},   {0, 0, 10000},      {1, 12345, 12345},
        {5, 0, 0},           {2, 15000, 22500},  {3, 1000, 10},
        {4, 1000, 1},        {5, 1000, 0},       {2, 5000, 2500},
        {2, 100, 1},         {2, 50, 0},         {2, 150, 2},  // 2.25 units: to 2
        {2, 250, 6},                                           // 6.25 units: to 6
        {3, -20000, -80000}, {2, -15000, 22500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Base << "^" << int(c.Exponent));
        EXPECT_EQ(CurrencyPower(c.Exponent, c.Base), c.Expected);
    }
    // The square is 1e16, or 1e20 once scaled by 10000, past the 64-bit limit of about 9.2e18.
    EXPECT_EQ(ErrorCodeOf([] { CurrencyPower(2, 100000000LL * 10000); }), OSTRIM_FLDLIMIT);
    EXPECT_EQ(ErrorCodeOf([] { CurrencyPower(255, 20000); }), OSTRIM_FLDLIMIT);
    EXPECT_EQ(TruncCurrency(-25999), -20000);
    EXPECT_EQ(TruncCurrency(25999), 20000);
}

TEST(NumericUtils, KeyCompressionHelpers) {
    uint8_t a[300], b[300];
    std::memset(a, 7, sizeof a);
    std::memset(b, 7, sizeof b);
    // All 300 bytes match, but the count stops at 254.
    EXPECT_EQ(CommonPrefixLength(a, b, 300), 254u);
    EXPECT_EQ(CommonPrefixLength(a, b, 10), 10u);
    b[3] = 8;
    EXPECT_EQ(CommonPrefixLength(a, b, 300), 3u);
    EXPECT_EQ(CommonPrefixLength(a, b, 0), 0u);

    uint8_t z[300] = {};
    z[0] = 1;
    // The pointer names the last byte and the count runs backwards; 299 zeros precede z[0], again
    // capped at 254.
    EXPECT_EQ(CountTrailingZeroBytes(z + 299, 300), 254u);
    EXPECT_EQ(CountTrailingZeroBytes(z + 3, 4), 3u);
    EXPECT_EQ(CountTrailingZeroBytes(z + 3, 2), 2u);
    EXPECT_EQ(CountTrailingZeroBytes(z, 1), 0u);

    ZeroBytes(a, 5);
    EXPECT_EQ(a[4], 0);
    // The byte just past the cleared range must keep its 7.
    EXPECT_EQ(a[5], 7);
}

TEST(NumericUtils, MinMaxTies) {
    // Equal floats of different sign: the first or the second argument, as each is kept.
    EXPECT_FALSE(std::signbit(MaxFloat(0.0L, -0.0L)));
    // -0.0 compares equal to 0.0, so only the sign bit shows which argument came back.
    EXPECT_TRUE(std::signbit(MaxFloat(-0.0L, 0.0L)));
    EXPECT_TRUE(std::signbit(MinFloat(-0.0L, 0.0L)));
    EXPECT_EQ(MaxInteger(-3, 2), 2);
    EXPECT_EQ(MinLargeInt(-3, 2), -3);
    // Read as signed 16-bit, 65535 would be -1 and lose to 2.
    EXPECT_EQ(MaxWord(65535, 2), 65535);
    EXPECT_EQ(MinSmallInt(-32768, 5), -32768);
    EXPECT_EQ(MaxCurrency(kMin, kMax), kMax);
    EXPECT_EQ(MaxByte(3, 200), 200);
}

TEST(NumericUtils, CopyListTakesCapacityAndItems) {
    std::vector<int> source;
    source.reserve(40);
    source = {1, 2, 3};
    std::vector<int> destination = {9, 9, 9, 9, 9};
    CopyList(source, destination);
    EXPECT_EQ(destination, source);
    // Equal contents alone would not show that the reserved room was carried over with the three
    // items.
    EXPECT_GE(destination.capacity(), 40u);
}

}  // namespace
}  // namespace ostrim
