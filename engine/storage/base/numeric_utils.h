// Rounding, powers, integer reading, key-compression helpers and the minimum and maximum
// family shared across the engine. Nothing here keeps state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bcd.h"
#include "little_endian.h"

namespace ostrim {

// ROUND of floats: half away from zero to the given places. The value is divided by a
// power of 0.1, not multiplied by a power of 10; the last bits of the result depend on it.
long double RoundFloat(uint8_t decimals, long double value) noexcept;
// base^exponent by repeated multiplication; exponent 0 gives 1, a base of 0 or an
// exponent of 1 the base itself.
long double FloatPower(uint8_t exponent, long double base) noexcept;
long double TruncFloat(long double value) noexcept;

// ROUND of BCD values on the scaled integer: half away from zero, at most four places.
// A result past the currency range raises OSTRIM_FLDLIMIT.
Currency RoundCurrency(uint8_t decimals, Currency value);
// base^exponent by repeated currency multiplication, each product rounded to the nearest
// 1/10000 (ties to even); exponent 0 gives 1.0000. Overflow raises OSTRIM_FLDLIMIT.
Currency CurrencyPower(uint8_t exponent, Currency base);
// The whole amount, toward zero.
constexpr Currency TruncCurrency(Currency value) noexcept {
    return value - value % kCurrencyScale;
}

// The run time's integer reading: leading blanks, an optional sign, then decimal digits,
// or hexadecimal digits after "$", "x" or "0x" (either case); nothing may follow. A
// hexadecimal text may use the whole unsigned range and wraps into the signed one
// ("$FFFFFFFF" reads as -1 as a 32-bit integer); a decimal one must fit the signed range.
bool TryParseInteger32(std::string_view text, int32_t& value) noexcept;
bool TryParseInteger64(std::string_view text, int64_t& value) noexcept;

// Key compression in index pages: a count byte of 255 would be ambiguous there, so both
// stop at 254. They run for every leaf entry packed, so they compare eight bytes at a time.
inline constexpr size_t kMaxKeyCompressCount = 254;

// Leading bytes the two share, among the first count.
inline size_t CommonPrefixLength(const uint8_t* left, const uint8_t* right, size_t count) noexcept {
    if (count > kMaxKeyCompressCount) count = kMaxKeyCompressCount;
    size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        const uint64_t x = LoadLE<uint64_t>(left + n) ^ LoadLE<uint64_t>(right + n);
        // Read little-endian, the first byte in memory is the least significant one.
        if (x != 0) return n + (size_t(std::countr_zero(x)) >> 3);
    }
    while (n < count && left[n] == right[n]) ++n;
    return n;
}

// Zero bytes counted backwards from last, the last byte of a key, among count bytes.
inline size_t CountTrailingZeroBytes(const uint8_t* last, size_t count) noexcept {
    if (count > kMaxKeyCompressCount) count = kMaxKeyCompressCount;
    const uint8_t* end = last + 1;
    size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        const uint64_t x = LoadLE<uint64_t>(end - n - 8);
        // Read little-endian, the last byte in memory is the most significant one.
        if (x != 0) return n + (size_t(std::countl_zero(x)) >> 3);
    }
    while (n < count && *(last - n) == 0) ++n;
    return n;
}

void ZeroBytes(uint8_t* buffer, size_t count) noexcept;

// Makes destination a copy of source with the same capacity.
template <class T>
void CopyList(const std::vector<T>& source, std::vector<T>& destination) {
    destination.clear();
    destination.reserve(source.capacity());
    destination.assign(source.begin(), source.end());
}

// Which argument wins a tie matters for floats (0.0 and -0.0) and is kept per type.
constexpr int32_t MaxInteger(int32_t a, int32_t b) noexcept {
    return a > b ? a : b;
}
constexpr int32_t MinInteger(int32_t a, int32_t b) noexcept {
    return a < b ? a : b;
}
constexpr int64_t MaxLargeInt(int64_t a, int64_t b) noexcept {
    return a >= b ? a : b;
}
constexpr int64_t MinLargeInt(int64_t a, int64_t b) noexcept {
    return a <= b ? a : b;
}
constexpr uint16_t MaxWord(uint16_t a, uint16_t b) noexcept {
    return a > b ? a : b;
}
constexpr uint16_t MinWord(uint16_t a, uint16_t b) noexcept {
    return a < b ? a : b;
}
constexpr int16_t MaxSmallInt(int16_t a, int16_t b) noexcept {
    return a > b ? a : b;
}
constexpr int16_t MinSmallInt(int16_t a, int16_t b) noexcept {
    return a < b ? a : b;
}
constexpr Currency MaxCurrency(Currency a, Currency b) noexcept {
    return a >= b ? a : b;
}
constexpr Currency MinCurrency(Currency a, Currency b) noexcept {
    return a <= b ? a : b;
}
constexpr long double MaxFloat(long double a, long double b) noexcept {
    return a >= b ? a : b;
}
constexpr long double MinFloat(long double a, long double b) noexcept {
    return a <= b ? a : b;
}
constexpr uint8_t MaxByte(uint8_t a, uint8_t b) noexcept {
    return a > b ? a : b;
}

}  // namespace ostrim
