/*
 * Checks both conversions with tables of amounts, then the errors, then the round trip. Show turns
 * a BCD into text, so that one comparison covers sign, digits, precision and places; the make
 * lambda goes the other way and builds a BCD from a digit string. ErrorCodeOf runs a call and
 * yields the engine error code to compare.
 */
#include "bcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "engine_error.h"
#include "file_test_support.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;

// "+2.20 (32/1)": sign, digits with the point where the places put it, precision/places.
std::string Show(const TBcd& bcd) {
    const int places = bcd.SignSpecialPlaces & 0x3F;
    std::string s = (bcd.SignSpecialPlaces & 0x80) ? "-" : "+";
    std::string digits;
    for (int i = 0; i < bcd.Precision; ++i) {
        const uint8_t b = bcd.Fraction[i / 2];
        digits += char('0' + ((i & 1) ? (b & 15) : (b >> 4)));
    }
    // Needs places no greater than the precision, or the unsigned subtraction wraps.
    const size_t intDigits = digits.size() - size_t(places);
    const size_t firstNonZero = digits.find_first_not_of('0');
    // Strips leading zeros but keeps the last integer digit: zero at 32/2 has 30 integer digits
    // and no non-zero one, so from is 29 and "0" remains.
    const size_t from = std::min(firstNonZero, intDigits == 0 ? 0 : intDigits - 1);
    s += intDigits == 0 ? "0" : digits.substr(from, intDigits - from);
    // The decimals are shown whole, so the cases also check the zeros appended past the fourth
    // place.
    if (places) s += "." + digits.substr(intDigits);
    return s + " (" + std::to_string(bcd.Precision) + "/" + std::to_string(places) + ")";
}

TEST(Bcd, CurrencyToBcd) {
    // The 17-place case fills the BCD exactly: 15 integer digits and 17 places make 32. One
    // integer digit beside 31 places does the same.
    struct Case {
        Currency Value;
        uint8_t Places;
        const char* Bcd;
    } cases[] = {
        {22500, 1, "+2.2 (32/1)"},  // ties to even
        {23500, 1, "+2.4 (32/1)"},
        {22501, 1, "+2.3 (32/1)"},
        {-22500, 1, "-2.2 (32/1)"},
        {15000, 0, "+2 (32/0)"},
        {25000, 0, "+2 (32/0)"},
        {12345, 4, "+1.2345 (32/4)"},
        {12345, 6, "+1.234500 (32/6)"},
        {-1, 4, "-0.0001 (32/4)"},
        {-1, 2, "+0.00 (32/2)"},  // rounds to zero, which has no sign
        {0, 2, "+0.00 (32/2)"},
        {std::numeric_limits<int64_t>::max(), 4, "+922337203685477.5807 (32/4)"},
        {std::numeric_limits<int64_t>::min(), 4, "-922337203685477.5808 (32/4)"},
        {std::numeric_limits<int64_t>::max(), 17, "+922337203685477.58070000000000000 (32/17)"},
        {10000, 31, "+1.0000000000000000000000000000000 (32/31)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        TBcd bcd;
        CurrencyToBcd(c.Places, bcd, c.Value);
        EXPECT_EQ(Show(bcd), c.Bcd);
    }
}

TEST(Bcd, CurrencyToBcdRefusesDigitsThatDoNotFit) {
    TBcd bcd;
    // A successful call writes 32 here, so a 7 that survives shows that out was not touched.
    bcd.Precision = 7;
    // 1.0000 needs an integer digit, and 32 places leave no room for it. With 33 places even zero
    // is refused, since the places are checked before the value.
    EXPECT_EQ(ErrorCodeOf([&] { CurrencyToBcd(32, bcd, 10000); }), OSTRIM_FLDLIMIT);
    EXPECT_EQ(ErrorCodeOf([&] { CurrencyToBcd(33, bcd, 0); }), OSTRIM_FLDLIMIT);
    EXPECT_EQ(bcd.Precision, 7);   // left as it was
    CurrencyToBcd(32, bcd, 9999);  // 0.9999 fits beside 32 places
    EXPECT_EQ(Show(bcd), "+0.99990000000000000000000000000000 (32/32)");
}

TEST(Bcd, BcdToCurrency) {
    TBcd zero;
    EXPECT_EQ(BcdToCurrency(zero), 0);  // all 34 bytes zero
    // One byte more than a stored BCD, so that reading from offset 1 stays inside the array.
    uint8_t stored[35] = {};
    EXPECT_EQ(BcdToCurrency(stored + 1), 0);  // unaligned record bytes

    // Packs the first digit into the high nibble of byte 0. The digits are ORed in, which relies
    // on Fraction starting as zeros, and the string may hold at most 64 of them.
    auto make = [](const char* digits, int places, bool negative) {
        TBcd b;
        b.Precision = uint8_t(std::strlen(digits));
        b.SignSpecialPlaces = uint8_t(places | (negative ? 0x80 : 0));
        for (int i = 0; digits[i]; ++i)
            b.Fraction[i / 2] |= uint8_t((digits[i] - '0') << ((i & 1) ? 0 : 4));
        return b;
    };
    // 1.234567 keeps 12345, rounds on the 6 and gives 12346. The case with the long run of zeros
    // goes through the loop that skips zero bytes before it reaches its final 1.
    struct Case {
        const char* Digits;
        int Places;
        bool Negative;
        Currency Expected;
    } cases[] = {
        {"15", 1, false, 15000},
        {"123", 0, true, -1230000},
        {"1234567", 6, false, 12346},  // 1.234567: the fifth place rounds
        {"123450", 5, false, 12345},   // 1.23450: a tie, kept even
        {"123345", 5, false, 12334},   // 1.23345: a tie, rounds to even
        {"1233451", 6, false, 12335},  // 1.233451: above the tie
        {"9223372036854775807", 4, false, std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", 4, true, std::numeric_limits<int64_t>::min()},
        {"000000000000000000000000000000000000000000000000000000000000001", 0, false, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Digits);
        EXPECT_EQ(BcdToCurrency(make(c.Digits, c.Places, c.Negative)), c.Expected);
    }
    // The same digits are accepted above as a negative amount; the positive range ends one lower.
    EXPECT_EQ(ErrorCodeOf([&] { BcdToCurrency(make("9223372036854775808", 4, false)); }),
              OSTRIM_FLDLIMIT);
    // Scaled by 10000 this is 10^19, which still fits an unsigned 64-bit value, so the final range
    // check has to catch it.
    EXPECT_EQ(ErrorCodeOf([&] { BcdToCurrency(make("1000000000000000", 0, false)); }),
              OSTRIM_FLDLIMIT);
    // Here the magnitude already overflows while the digits are gathered.
    EXPECT_EQ(
        ErrorCodeOf([&] { BcdToCurrency(make("99999999999999999999999999999999", 0, true)); }),
        OSTRIM_FLDLIMIT);

    TBcd bad = make("12", 1, false);
    bad.Fraction[0] = 0x1A;  // a nibble above 9
    EXPECT_EQ(ErrorCodeOf([&] { BcdToCurrency(bad); }), OSTRIM_FILECORRUPT);
    bad = make("12", 3, false);  // more places than digits
    EXPECT_EQ(ErrorCodeOf([&] { BcdToCurrency(bad); }), OSTRIM_FILECORRUPT);
    bad.Precision = 65;
    // With the places cleared, the precision of 65 is the only thing left to refuse.
    bad.SignSpecialPlaces = 0;
    EXPECT_EQ(ErrorCodeOf([&] { BcdToCurrency(bad); }), OSTRIM_FILECORRUPT);
}

// From four places on nothing is rounded away. 17 is the largest count that leaves room for the 15
// integer digits of the two extremes.
TEST(Bcd, RoundTripKeepsTheAmountFromFourPlacesOn) {
    for (Currency c :
         {Currency(0), Currency(1), Currency(-1), Currency(123456789),
          std::numeric_limits<Currency>::max(), std::numeric_limits<Currency>::min()}) {
        for (uint8_t places : {4, 5, 10, 17}) {
            TBcd bcd;
            CurrencyToBcd(places, bcd, c);
            // Places is cast to int because a uint8_t would print as a character.
            EXPECT_EQ(BcdToCurrency(bcd), c) << c << " places " << int(places);
        }
    }
}

}  // namespace
}  // namespace ostrim
