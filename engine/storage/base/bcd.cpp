/*
 * Converts between packed decimals and 64-bit currency through an unsigned magnitude, with the
 * sign held apart so that the lowest int64 fits too. Reading gathers the digits down to the fourth
 * place and uses the rest only to round. Writing rounds first, then fills nibbles from the right
 * end. The functions share no state.
 */
#include "bcd.h"

#include <cstring>
#include <limits>

#include "engine_error.h"

namespace ostrim {
namespace {

// Indexed by places or 4 - places, and only when places is below 4.
constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000};

[[noreturn]] void RaiseCurrencyOverflow() {
    RaiseEngineError(OSTRIM_FLDLIMIT, {.Message = "BCD value outside the currency range"});
}

int Nibble(const TBcd& bcd, int i) noexcept {
    const uint8_t b = bcd.Fraction[i >> 1];
    return (i & 1) ? (b & 0x0F) : (b >> 4);
}

// Leaves the other nibble of the byte alone; digit is not masked, so it must fit four bits.
void SetNibble(TBcd& bcd, int i, int digit) noexcept {
    uint8_t& b = bcd.Fraction[i >> 1];
    b = (i & 1) ? uint8_t((b & 0xF0) | digit) : uint8_t((b & 0x0F) | (digit << 4));
}

}  // namespace

Currency BcdToCurrency(const TBcd& bcd) {
    const int precision = bcd.Precision;
    // Returns before the places are looked at: with no digits, the second byte does not matter.
    if (precision == 0) return 0;
    const int places = bcd.SignSpecialPlaces & 0x3F;
    // Must precede the digit loops: 64 digits are all that Fraction's 32 bytes hold.
    if (precision > kBcdMaxDigits || places > precision) RaiseEngineError(OSTRIM_FILECORRUPT);
    const int integerDigits = precision - places;
    const int keptDigits = integerDigits + (places < 4 ? places : 4);

    // Leading zero bytes are common (engine values have 32 digits) and need no work.
    int i = 0;
    while (i + 1 < keptDigits && bcd.Fraction[i >> 1] == 0) i += 2;
    // Overflow is only noted here, so a bad nibble further on still raises OSTRIM_FILECORRUPT
    // rather than OSTRIM_FLDLIMIT.
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < keptDigits; ++i) {
        const int digit = Nibble(bcd, i);
        if (digit > 9) RaiseEngineError(OSTRIM_FILECORRUPT);
        overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                    __builtin_add_overflow(magnitude, unsigned(digit), &magnitude);
    }
    int roundDigit = 0;
    bool sticky = false;
    for (; i < precision; ++i) {
        const int digit = Nibble(bcd, i);
        if (digit > 9) RaiseEngineError(OSTRIM_FILECORRUPT);
        if (i == keptDigits) {
            roundDigit = digit;
        } else {
            sticky |= digit != 0;
        }
    }
    if (places < 4) overflow |= __builtin_mul_overflow(magnitude, kPow10[4 - places], &magnitude);
    // 1.23345 keeps 12334 with round digit 5 and nothing after it, so the even 12334 stays;
    // 1.233451 sets sticky and gives 12335.
    if (roundDigit > 5 || (roundDigit == 5 && (sticky || (magnitude & 1))))
        overflow |= __builtin_add_overflow(magnitude, 1u, &magnitude);

    const bool negative = (bcd.SignSpecialPlaces & 0x80) != 0;
    constexpr auto kMax = uint64_t(std::numeric_limits<int64_t>::max());
    // The negative side reaches one further, to 2^63.
    if (overflow || magnitude > kMax + (negative ? 1 : 0)) RaiseCurrencyOverflow();
    return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

Currency BcdToCurrency(const uint8_t* stored) {
    TBcd bcd;
    std::memcpy(&bcd, stored, sizeof bcd);
    return BcdToCurrency(bcd);
}

void CurrencyToBcd(uint8_t decimals, TBcd& out, Currency value) {
    const int places = decimals;
    if (places > kBcdOutputPrecision) RaiseCurrencyOverflow();
    // Negated as unsigned, because the lowest int64 has no positive counterpart.
    uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    uint64_t integerPart, fraction;
    int fractionDigits;  // digits of fraction written, the rest of the places are zeros
    if (places < 4) {
        const uint64_t divisor = kPow10[4 - places];
        // 22500 to one place: divisor 1000, rest 500, a tie, and 22 is even, so 2.2; 23500 leaves
        // 23, which goes up to 2.4.
        const uint64_t rest = magnitude % divisor;
        magnitude /= divisor;
        if (2 * rest > divisor || (2 * rest == divisor && (magnitude & 1))) ++magnitude;
        integerPart = magnitude / kPow10[places];
        fraction = magnitude % kPow10[places];
        fractionDigits = places;
    } else {
        integerPart = magnitude / 10000;
        fraction = magnitude % 10000;
        fractionDigits = 4;
    }

    TBcd result;  // out stays as it was when the value does not fit
    result.Precision = kBcdOutputPrecision;
    result.SignSpecialPlaces = uint8_t(places);
    // Tested after rounding, so -0.0001 at two places becomes a zero without sign.
    if (value < 0 && (integerPart != 0 || fraction != 0)) result.SignSpecialPlaces |= 0x80;
    // Digits right-aligned in the 32: zeros past the fourth place, the kept fraction, then
    // the integer part leftwards.
    int pos = kBcdOutputPrecision - 1 - (places - fractionDigits);
    // Runs a fixed count, so that a fraction such as 0005 keeps its leading zeros and the integer
    // part starts in its own place.
    for (int i = 0; i < fractionDigits; ++i, --pos) {
        SetNibble(result, pos, int(fraction % 10));
        fraction /= 10;
    }
    for (; integerPart != 0; --pos) {
        if (pos < 0) RaiseCurrencyOverflow();
        SetNibble(result, pos, int(integerPart % 10));
        integerPart /= 10;
    }
    out = result;
}

}  // namespace ostrim
