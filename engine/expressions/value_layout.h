// Typed access to a value in the stored layout of its field type. Expression values, work
// buffers and record fields all hold values this way: little-endian, at any alignment, so
// they are read and written through these helpers and never through a cast pointer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "bcd.h"
#include "date_utils.h"
#include "field_types.h"

namespace ostrim {

static_assert(std::endian::native == std::endian::little,
              "stored values are little-endian; add byte swaps for this platform");

template <class T>
inline T ReadValue(const uint8_t* value) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

template <class T>
inline void WriteValue(uint8_t* value, T v) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(value, &v, sizeof v);
}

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
