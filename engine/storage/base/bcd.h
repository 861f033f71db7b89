// Packed decimals (BCD) and currency, the scaled 64-bit integer every BCD computation
// runs through.
#pragma once

#include <cstdint>

namespace ostrim {

// An amount x 10000: four decimal places, range +-922337203685477.5807.
using Currency = int64_t;
inline constexpr Currency kCurrencyScale = 10000;

// The 34-byte stored form of a BCD field: the number of digits, the sign in bit 7 and the
// number of decimal places in bits 0 to 5 of the second byte, then the digits packed two
// to a byte, the most significant first and high nibble first. A precision of 0 is zero.
struct TBcd {
    uint8_t Precision = 0;
    uint8_t SignSpecialPlaces = 0;
    uint8_t Fraction[32] = {};
};
static_assert(sizeof(TBcd) == 34);

inline constexpr int kBcdMaxDigits = 64;
inline constexpr int kBcdOutputPrecision = 32;

// The amount as currency; places past the fourth round to nearest, ties to even. A value
// outside the currency range raises OSTRIM_FLDLIMIT; malformed digits (a precision above
// 64, more places than digits, a nibble above 9) raise OSTRIM_FILECORRUPT.
Currency BcdToCurrency(const TBcd& bcd);
// The same on the 34 stored bytes of a record, which need not be aligned.
Currency BcdToCurrency(const uint8_t* stored);

// Writes value as a BCD of 32 digits with the given number of decimal places: fewer than
// four round the amount (to nearest, ties to even), more append zeros. When the integer
// digits do not fit beside the places, OSTRIM_FLDLIMIT is raised and out is unchanged.
void CurrencyToBcd(uint8_t decimals, TBcd& out, Currency value);

}  // namespace ostrim
