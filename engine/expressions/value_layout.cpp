#include "value_layout.h"

#include <cmath>

namespace ostrim {

long double RoundHalfEven(long double value) noexcept {
    long double whole = std::floor(value);
    const long double rest = value - whole;  // exact: both lie within one binade step
    if (rest > 0.5L || (rest == 0.5L && std::fmod(whole, 2.0L) != 0)) whole += 1;
    return whole;
}

namespace {

// -2^63 and 2^63 are exact in every floating type; the range is half open.
constexpr long double kInt64Low = -9223372036854775808.0L;
constexpr long double kInt64High = 9223372036854775808.0L;

}  // namespace

bool TryTruncToInt64(long double value, int64_t& out) noexcept {
    if (!(value >= kInt64Low && value < kInt64High)) return false;  // NaN fails here too
    out = static_cast<int64_t>(value);
    return true;
}

bool TryRoundToInt64(long double value, int64_t& out) noexcept {
    return TryTruncToInt64(RoundHalfEven(value), out);
}

bool TrySplitTimeStamp(double msecs, TTimeStamp& out) noexcept {
    if (!std::isfinite(msecs)) return false;
    return TryMSecsToTimeStamp(static_cast<double>(RoundHalfEven(msecs)), out);
}

}  // namespace ostrim
