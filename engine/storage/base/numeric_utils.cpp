/*
 * Rounds and raises to powers floats and scaled-integer currency values, and reads integers from
 * text. Currency results are worked out in 128 bits and pass one range check, which raises an
 * engine error when they don't fit 64 bits. Both integer readers share one parser that takes the
 * width in bits and reports bad text by returning false.
 */
#include "numeric_utils.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine_error.h"

namespace ostrim {
namespace {

[[noreturn]] void RaiseCurrencyOverflow() {
    RaiseEngineError(OSTRIM_FLDLIMIT, {.Message = "currency value out of range"});
}

Currency CheckedCurrency(__int128 value) {
    if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min())
        RaiseCurrencyOverflow();
    return int64_t(value);
}

// Digits of the run time's integer reading; the caller bounds the result.
bool ParseIntegerText(std::string_view text, unsigned bits, int64_t& value) noexcept {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    // Either sign is consumed; only '-' sets the flag.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Text that is empty or ends after the blanks, sign or prefix has no digits and is refused.
    if (i == text.size()) return false;
    // For 32 bits the limit is 2147483647, one more after a minus, or 4294967295 in hexadecimal.
    // Full 64-bit hexadecimal is handled apart because shifting by 64 is undefined.
    const uint64_t limit = hex ? (bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1)
                               : (uint64_t(1) << (bits - 1)) - (negative ? 0 : 1);
    const unsigned base = hex ? 16 : 10;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
            digit = unsigned((c | 0x20) - 'a' + 10);
        } else {
            return false;
        }
        // Tested before multiplying, so magnitude can't wrap. At the last digit of "2147483648" it
        // is 214748364, above (2147483647 - 8) / 10 = 214748363, so the text is refused; after a
        // minus the quotient is 214748364 and it passes.
        if (magnitude > (limit - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    // Extends the sign from bit 31, so FFFFFFFF becomes -1.
    if (hex && bits == 32) magnitude = uint64_t(int64_t(int32_t(uint32_t(magnitude))));
    // Negated as unsigned, since the lowest int64_t has no positive counterpart.
    value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

}  // namespace

long double TruncFloat(long double value) noexcept {
    return std::trunc(value);
}

long double FloatPower(uint8_t exponent, long double base) noexcept {
    if (exponent == 0) return 1.0L;
    if (base == 0 || exponent == 1) return base;
    long double result = base;
    // Starts at 1 because result already holds one factor.
    for (unsigned i = 1; i < exponent; ++i) result *= base;
    return result;
}

long double RoundFloat(uint8_t decimals, long double value) noexcept {
    if (value == 0) return 0;
    // Takes the sign of the value, so that truncation rounds away from zero: -2.5 becomes -3.0,
    // then -3.
    const long double half = value > 0 ? 0.5L : -0.5L;
    if (decimals == 0) return TruncFloat(value + half);
    const long double p = FloatPower(decimals, 0.1L);
    return TruncFloat(value / p + half) * p;
}

Currency RoundCurrency(uint8_t decimals, Currency value) {
    if (value == 0) return 0;
    // With f = 10^(4 - places) dividing 10000, the steps (v / f +- 0.5) x 10000, the
    // truncation and f x h / 10000 are exact in decimal: they round |v| half away from
    // zero to a multiple of f. Done in integers, nothing overflows on the way.
    static constexpr int64_t kStep[] = {10000, 1000, 100, 10, 1};
    const int64_t f = kStep[decimals < 4 ? decimals : 4];
    const int64_t whole = value / f;
    const int64_t rest = value % f;  // same sign as value
    // To two places f is 100: 12350 gives 123 and rest 50, which rounds up to 12400, while 12345
    // stays at 12300.
    __int128 h = whole;
    if (rest > 0 && 2 * rest >= f) ++h;
    if (rest < 0 && -2 * rest >= f) --h;
    return CheckedCurrency(h * f);
}

Currency CurrencyPower(uint8_t exponent, Currency base) {
    if (exponent == 0) return kCurrencyScale;
    if (base == 0 || exponent == 1) return base;
    Currency result = base;
    for (unsigned i = 1; i < exponent; ++i) {
        const __int128 product = __int128(result) * base;
        __int128 q = product / kCurrencyScale;
        const __int128 r = product % kCurrencyScale;
        const __int128 twice = r < 0 ? -2 * r : 2 * r;
        // 12345 squared is 152399025, so q is 15239 and r is 9025; twice that exceeds 10000 and q
        // becomes 15240. An exact half moves only an odd q.
        if (twice > kCurrencyScale || (twice == kCurrencyScale && (q & 1))) q += r < 0 ? -1 : 1;
        result = CheckedCurrency(q);
    }
    return result;
}

bool TryParseInteger32(std::string_view text, int32_t& value) noexcept {
    // Parsed into a local, so value keeps its old content when the text is refused.
    int64_t v;
    if (!ParseIntegerText(text, 32, v)) return false;
    value = int32_t(v);
    return true;
}

bool TryParseInteger64(std::string_view text, int64_t& value) noexcept {
    return ParseIntegerText(text, 64, value);
}

void ZeroBytes(uint8_t* buffer, size_t count) noexcept {
    // The check allows a null buffer with a count of 0, which memset itself need not accept.
    if (count != 0) std::memset(buffer, 0, count);
}

}  // namespace ostrim
