// Facts about values in the stored layout of their field types, shared by conversion and
// the operators. The values themselves are read and written with LoadLE and StoreLE.
#pragma once

#include <cstdint>
#include <limits>

#include "bcd.h"
#include "date_utils.h"
#include "field_types.h"
#include "little_endian.h"

namespace ostrim {

// The width of a value of the type when it is computed rather than declared: 0 for the
// types whose size the field declares (string, bytes, varbytes) and for codes without a
// value.
constexpr uint8_t ValueLayoutSize(uint8_t type) noexcept {
    switch (type) {
        case ftBoolean:
        case ftSmallInt:
        case ftWord:
            return 2;
        case ftDate:
        case ftInteger:
        case ftTime:
            return 4;
        case ftFloat:
        case ftTimeStamp:
        case ftLargeInt:
            return 8;
        case ftBCD:
            return kBCDSize;
        default:
            return 0;
    }
}

// The stored timestamp is a float of milliseconds; its day and time of day come from the
// value rounded to a whole number (ties to even). False for NaN, infinities and values
// outside years 1 to 9999.
bool TrySplitTimeStamp(double msecs, TTimeStamp& out) noexcept;

// Extended precision is the 80-bit format with a 64-bit mantissa: every largeint and every
// currency amount is exact in it, which the arithmetic on them relies on.
using Extended = long double;
static_assert(std::numeric_limits<Extended>::digits >= 64,
              "extended arithmetic needs a 64-bit mantissa");

// Round to nearest, ties to even, without depending on the floating-point environment.
long double RoundHalfEven(long double value) noexcept;

// value truncated toward zero as a 64-bit integer; false for NaN, infinities and values
// outside the 64-bit range, which would be undefined to convert.
bool TryTruncToInt64(long double value, int64_t& out) noexcept;
// value rounded to nearest (ties to even) as a 64-bit integer, with the same range rule.
bool TryRoundToInt64(long double value, int64_t& out) noexcept;

}  // namespace ostrim
