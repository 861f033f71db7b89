/*
 * Turns dates, times, booleans and numbers into canonical text and back, using std::to_chars and
 * std::from_chars so that no locale takes part. Each reader is a Try function that gives false on
 * bad text; the raising form beside it calls that function and hands the text to
 * RaiseConvertError. Date-times travel as TTimeStamp, a whole day number and the milliseconds of
 * that day. The stored-form conversion and the literal checks at the end rest on the same Try
 * functions or on the integer parsers, and no function keeps state between calls.
 */
#include "canonical_text.h"

#include <sys/utsname.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "field_types.h"
#include "numeric_utils.h"

namespace ostrim {
namespace {

constexpr std::string_view kInvalidDate = "'%s' is not a valid date";
constexpr std::string_view kInvalidTime = "'%s' is not a valid time";
constexpr std::string_view kInvalidDateTime = "'%s' is not a valid date and time";
constexpr std::string_view kInvalidBoolean = "'%s' is not a valid boolean";
constexpr std::string_view kInvalidFloat = "'%s' is not a valid floating point value";

using Uint128 = unsigned __int128;

// Control characters count as blanks too. The cast keeps bytes from 0x80 up above ' ' where char
// is signed, so the bytes of UTF-8 letters are not trimmed away.
constexpr bool IsBlank(char c) noexcept {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view s) noexcept {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

constexpr char AsciiUpper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? char(c - 32) : c;
}

// Only a is folded, so the second argument must already be in capitals; no text would match
// "true".
bool EqualsNoCase(std::string_view a, std::string_view upper) noexcept {
    if (a.size() != upper.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != upper[i]) return false;
    return true;
}

// One part of a date or time: leading blanks, an optional sign, decimal digits, nothing
// after. Dollar and 0x forms, which the general integer reading takes, are no date part.
bool ParseDecimalPart(std::string_view s, int& value) noexcept {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    // from_chars takes no plus sign, hence the step above, but it does take a minus, so a negative
    // part gets through to the range check of the encoding function. The end test refuses "05x",
    // and a number too large for int fails through ec.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc{} && end == s.data() + s.size();
}

void AppendDigits(std::string& out, int value, int width) {
    char buf[16];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    for (int pad = width - int(end - buf); pad > 0; --pad) out += '0';
    out.append(buf, end);
}

// The value goes into the message as a plain number, because a date-time that cannot be split has
// no date text to show; NaN is reported as 'NAN'.
TTimeStamp ToTimeStampOrRaise(TDateTime value, std::string_view message) {
    TTimeStamp ts;
    if (!TryDateTimeToTimeStamp(value, ts)) RaiseConvertError(message, FloatToCanonicalText(value));
    return ts;
}

void StoreLE(char* dest, uint64_t value, int bytes) noexcept {
    // Shifting puts the lowest byte first whatever the byte order of the machine: 1500 (0x5DC) in
    // four bytes becomes DC 05 00 00.
    for (int i = 0; i < bytes; ++i) dest[i] = char(uint8_t(value >> (8 * i)));
}

void StoreDouble(char* dest, double value) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    StoreLE(dest, bits, 8);
}

}  // namespace

void RaiseConvertError(std::string_view format, std::string_view argument) {
    std::string message;
    const size_t at = format.find("%s");
    if (at == std::string_view::npos) {
        message = format;
    } else {
        message.reserve(format.size() + argument.size());
        message.append(format.substr(0, at)).append(argument).append(format.substr(at + 2));
    }
    throw EConvertError(message);
}

// --- dates and times -------------------------------------------------------------------

std::string DayNumberToCanonicalText(int32_t dayNumber) {
    int year, month, day;
    DecodeDate(dayNumber, year, month, day);
    std::string out;
    out.reserve(10);
    AppendDigits(out, year, 4);
    out += '-';
    AppendDigits(out, month, 2);
    out += '-';
    AppendDigits(out, day, 2);
    return out;
}

std::string MSecsOfDayToCanonicalText(int32_t msOfDay) {
    int hour, minute, second, msec;
    DecodeTime(msOfDay, hour, minute, second, msec);
    std::string out;
    out.reserve(12);
    AppendDigits(out, hour, 2);
    out += ':';
    AppendDigits(out, minute, 2);
    // Seconds are written whenever milliseconds are, so that 09:05:00.250 keeps its
    // 250 ms; a reader of the shorter form takes this text too.
    if (second != 0 || msec != 0) {
        out += ':';
        AppendDigits(out, second, 2);
        if (msec != 0) {
            out += '.';
            // Width 1 adds no zeros. 50 ms must come out as ".50" and 5 ms as ".5", because
            // TryCanonicalTextToTime reads a count, not a decimal fraction.
            AppendDigits(out, msec, 1);
        }
    }
    return out;
}

std::string TimeStampToCanonicalText(TTimeStamp ts) {
    std::string out = DayNumberToCanonicalText(ts.Date);
    out += ' ';
    out += MSecsOfDayToCanonicalText(ts.Time);
    return out;
}

std::string DateToCanonicalText(TDateTime value) {
    return DayNumberToCanonicalText(ToTimeStampOrRaise(value, kInvalidDate).Date);
}

std::string TimeToCanonicalText(TDateTime value) {
    return MSecsOfDayToCanonicalText(ToTimeStampOrRaise(value, kInvalidTime).Time);
}

std::string DateTimeToCanonicalText(TDateTime value) {
    return TimeStampToCanonicalText(ToTimeStampOrRaise(value, kInvalidDateTime));
}

bool TryCanonicalTextToDate(std::string_view text, int32_t& dayNumber) noexcept {
    // Only the first two dashes split the text. A leading dash leaves an empty year, which
    // ParseDecimalPart refuses, as it does a day part such as "05-1".
    const size_t first = text.find('-');
    if (first == std::string_view::npos) return false;
    const std::string_view rest = text.substr(first + 1);
    const size_t second = rest.find('-');
    if (second == std::string_view::npos) return false;
    int year, month, day;
    // The chain stops at the first failure, so TryEncodeDate runs only with all three numbers set;
    // it decides whether the day exists, as with 2004-02-30.
    return ParseDecimalPart(text.substr(0, first), year) &&
           ParseDecimalPart(rest.substr(0, second), month) &&
           ParseDecimalPart(rest.substr(second + 1), day) &&
           TryEncodeDate(year, month, day, dayNumber);
}

bool TryCanonicalTextToTime(std::string_view text, int32_t& msOfDay) noexcept {
    char buf[256];
    if (text.size() >= sizeof buf) return false;  // no time is that long
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) buf[i] = AsciiUpper(text[i]);
    const std::string_view upper(buf, n);
    bool am = false, pm = false;
    // Only the first marker found is cut out. A second one stays in the text, and its letters make
    // one of the number parts fail.
    size_t at = upper.find("AM");
    if (at != std::string_view::npos) {
        am = true;
    } else if ((at = upper.find("PM")) != std::string_view::npos) {
        pm = true;
    }
    if (am || pm) {
        // Closes the gap over the two letters, with memmove because the ranges overlap: "am 1:15"
        // becomes " 1:15", and Trim then drops the blank. The view upper is out of date from here
        // on.
        std::memmove(buf + at, buf + at + 2, n - at - 2);
        n -= 2;
    }
    const std::string_view s = Trim(std::string_view(buf, n));

    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    int hour, minute, second = 0, msec = 0;
    if (!ParseDecimalPart(s.substr(0, colon), hour)) return false;
    const std::string_view rest = s.substr(colon + 1);
    const size_t colon2 = rest.find(':');
    if (colon2 == std::string_view::npos) {
        if (!ParseDecimalPart(rest, minute)) return false;
    } else {
        if (!ParseDecimalPart(rest.substr(0, colon2), minute)) return false;
        const std::string_view secs = rest.substr(colon2 + 1);
        const size_t dot = secs.find('.');
        if (!ParseDecimalPart(secs.substr(0, dot), second)) return false;
        if (dot != std::string_view::npos && !ParseDecimalPart(secs.substr(dot + 1), msec))
            return false;
    }
    // On the 12-hour clock 12 stands for 0: 12:30 AM becomes 0:30, 12:30 PM stays as it is and
    // 1:15 PM becomes 13:15. "13:00 PM" turns into hour 25, which TryEncodeTime refuses.
    if (am && hour == 12) hour = 0;
    if (pm && hour != 12) hour += 12;
    return TryEncodeTime(hour, minute, second, msec, msOfDay);
}

bool TryCanonicalTextToTimeStamp(std::string_view text, TTimeStamp& ts) noexcept {
    // The first blank ends the date, so later blanks belong to the time, as in "2004-03-05 1:15
    // pm", and a leading blank leaves an empty date, which fails. When the result is false, ts may
    // be half written and must not be used.
    const size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
        // Whole days and milliseconds, never a sum of day fractions: before 1899 the
        // date-time of a date with a time is not the date's value plus the time's.
        return TryCanonicalTextToDate(text.substr(0, blank), ts.Date) &&
               TryCanonicalTextToTime(text.substr(blank + 1), ts.Time);
    }
    if (text.find(':') != std::string_view::npos) {
        // Day kDateDelta is 0 as a TDateTime, so a time alone converts to its bare day fraction.
        ts.Date = kDateDelta;
        return TryCanonicalTextToTime(text, ts.Time);
    }
    ts.Time = 0;
    return TryCanonicalTextToDate(text, ts.Date);
}

TDateTime CanonicalTextToDate(std::string_view text) {
    // No start value is needed: RaiseConvertError never returns, so the return below runs only
    // after a successful read. The other raising readers rely on this too.
    int32_t day;
    if (!TryCanonicalTextToDate(text, day)) RaiseConvertError(kInvalidDate, text);
    return DayNumberToDateTime(day);
}

TDateTime CanonicalTextToTime(std::string_view text) {
    int32_t ms;
    if (!TryCanonicalTextToTime(text, ms)) RaiseConvertError(kInvalidTime, text);
    // 18:00 is 64800000 ms, and 64800000 / 86400000 gives 0.75; the cast makes this a floating
    // point division.
    return double(ms) / kMSecsPerDay;
}

TDateTime CanonicalTextToDateTime(std::string_view text) {
    TTimeStamp ts;
    if (!TryCanonicalTextToTimeStamp(text, ts)) RaiseConvertError(kInvalidDateTime, text);
    return TimeStampToDateTime(ts);
}

// --- booleans --------------------------------------------------------------------------

std::string_view BooleanToCanonicalText(bool value) noexcept {
    return value ? "True" : "False";
}

bool TryCanonicalTextToBoolean(std::string_view text, bool& value) noexcept {
    // Nothing is trimmed and no other words count, so " TRUE" and "1" are refused and value stays
    // as it was.
    if (EqualsNoCase(text, "TRUE")) {
        value = true;
    } else if (EqualsNoCase(text, "FALSE")) {
        value = false;
    } else {
        return false;
    }
    return true;
}

bool CanonicalTextToBoolean(std::string_view text) {
    bool value;
    if (!TryCanonicalTextToBoolean(text, value)) RaiseConvertError(kInvalidBoolean, text);
    return value;
}

// --- numbers ---------------------------------------------------------------------------

std::string FloatToCanonicalText(long double value) {
    // NaN and infinity go first because to_chars has its own spelling for them. The zero test also
    // catches -0.0, which would otherwise be written "-0".
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    if (value == 0) return "0";

    // 15 significant digits, correctly rounded, as d.dddddddddddddde[+-]x.
    char sci[64];
    // Precision 14 means 14 digits after the first. The rounding comes before the layout is
    // chosen, so 999999999999999.9 already has exponent 15 when that is tested and is written
    // "1E15".
    const auto [sciEnd, ec] =
        std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, 14);
    (void)ec;  // 64 bytes always hold 15 digits and an exponent
    const std::string_view s(sci, size_t(sciEnd - sci));
    const bool negative = s.front() == '-';
    const size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = 0;
    std::string_view expText = s.substr(e + 1);
    if (expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

    std::string out;
    if (negative) out += '-';
    if (exponent < 15 && exponent >= -5) {
        if (exponent >= 0) {
            // The exponent is the place of the first digit, so exponent + 1 digits stand before
            // the point: 100 has digits "1" and exponent 2 and gets two zeros; 12.5 has "125" and
            // exponent 1 and is split after "12".
            const size_t intDigits = size_t(exponent) + 1;
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
            } else {
                out.append(digits, 0, intDigits).append(1, '.').append(digits, intDigits);
            }
        } else {
            out += "0.";
            // 0.000012345 has exponent -5, so four zeros come between the point and the digits.
            out.append(size_t(-exponent - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) out.append(1, '.').append(digits, 1);
        out += 'E';
        char buf[8];
        const auto [end, ec2] = std::to_chars(buf, buf + sizeof buf, exponent);
        (void)ec2;
        out.append(buf, end);
    }
    return out;
}

bool TryCanonicalTextToFloat(std::string_view text, long double& value) noexcept {
    std::string_view s = Trim(text);
    // NaN is matched before a sign is taken off and INF after it, so "-INF" reads but "-NAN" does
    // not.
    if (EqualsNoCase(s, "NAN")) {
        value = std::numeric_limits<long double>::quiet_NaN();
        return true;
    }
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (EqualsNoCase(s, "INF")) {
        value = negative ? -std::numeric_limits<long double>::infinity()
                         : std::numeric_limits<long double>::infinity();
        return true;
    }
    // from_chars knows nothing of the machine's locale: "1,5" stops at the comma.
    if (s.empty() || !((s.front() >= '0' && s.front() <= '9') || s.front() == '.')) return false;
    // The first character is now a digit or the point. That keeps out a second sign, as in "+-1",
    // and the word "infinity", both of which from_chars would read.
    long double v;
    const auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // A number outside the range of long double fails through ec, and "1.5.2" or "0x10" through
    // the end test. value is set only on success.
    if (ec != std::errc{} || end != s.data() + s.size()) return false;
    value = negative ? -v : v;
    return true;
}

long double CanonicalTextToFloat(std::string_view text) {
    long double value;
    if (!TryCanonicalTextToFloat(text, value)) RaiseConvertError(kInvalidFloat, text);
    return value;
}

bool TryCanonicalTextToCurrency(std::string_view text, Currency& value) noexcept {
    // Exact decimal reading, so that 0.00005 rounds as written and not as its nearest
    // binary fraction.
    std::string_view s = Trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    char digits[24];  // significant digits; more than 20 cannot fit a currency
    // The text is reduced to a row of digits and a power of ten. "1.23456" gives 123456 with
    // exponent -5; in units of 1/10000 one digit is too many, so 12345 is kept and the 6 rounds it
    // up to 12346.
    int count = 0;
    bool stickyNonZero = false, anyDigit = false, point = false;
    int64_t exponent = 0;  // of the last kept digit
    size_t i = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '.') {
            if (point) return false;
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        anyDigit = true;
        // Leading zeros take no room in digits, but after the point they still move the exponent:
        // "0.00015" keeps 15 with exponent -5. Zeros alone leave count at 0 and read as 0 whatever
        // the exponent.
        if (count == 0 && c == '0') {
            if (point) --exponent;
            continue;
        }
        if (count < int(sizeof digits)) {
            digits[count++] = c;
            if (point) --exponent;
        } else {
            // beyond 24 digits: too large for currency, or below the rounding digit
            stickyNonZero |= c != '0';
            if (!point) ++exponent;
        }
    }
    if (!anyDigit) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
        if (i == s.size()) return false;
        int64_t e = 0;
        // e stops growing once it has six digits, so a long run of exponent digits cannot overflow
        // it.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if (e < 100000) e = e * 10 + (s[i] - '0');
        exponent += expNegative ? -e : e;
    }
    if (i != s.size()) return false;

    // value = digits x 10^(exponent + 4) in units of 1/10000
    const int64_t shift = exponent + 4;
    Uint128 magnitude = 0;
    if (count > 0) {
        int keep = count;
        // keep is the number of digits at or above 1/10000. For "0.00005" it is 0 and the 5 is the
        // rounding digit; for "0.000001" it is -1, the floor, which stands for all smaller values
        // too.
        if (shift < 0) keep = int(std::max<int64_t>(int64_t(count) + shift, -1));
        // The first digit is not 0, so more than 20 places means at least 10^20, which no int64_t
        // holds. Leaving here also bounds the loop over shift and keeps the 128-bit product from
        // overflowing.
        if (int64_t(keep) + std::max<int64_t>(shift, 0) > 20) return false;
        for (int k = 0; k < keep; ++k) magnitude = magnitude * 10 + unsigned(digits[k] - '0');
        for (int64_t k = 0; k < shift; ++k) magnitude *= 10;
        if (shift < 0) {
            int roundDigit = 0;
            bool sticky = stickyNonZero;
            if (keep >= 0 && keep < count) roundDigit = digits[keep] - '0';
            for (int k = keep + 1; k < count; ++k) sticky |= digits[k] != '0';
            if (keep < 0) sticky = true;  // all digits lie below the rounding digit
            // Ties go to even: "1.23455" has 12345 before the 5 and becomes 12346, "1.23445" has
            // 12344 and stays. "1.234450001" goes up to 12345 because sticky records the 1 behind
            // the 5.
            if (roundDigit > 5 || (roundDigit == 5 && (sticky || (magnitude & 1)))) ++magnitude;
        }
    }
    // The range is checked after rounding, since 922337203685477.58075 leaves it only by being
    // rounded up. A negative magnitude may be one larger, as the lowest int64_t is.
    constexpr auto kMax = uint64_t(std::numeric_limits<int64_t>::max());
    if (magnitude > kMax + (negative ? 1 : 0)) return false;
    // Negated as uint64_t, because the magnitude 2^63 has no positive int64_t.
    value = negative ? int64_t(0 - uint64_t(magnitude)) : int64_t(uint64_t(magnitude));
    return true;
}

Currency CanonicalTextToCurrency(std::string_view text) {
    Currency value;
    if (!TryCanonicalTextToCurrency(text, value)) RaiseConvertError(kInvalidFloat, text);
    return value;
}

// --- stored forms ----------------------------------------------------------------------

bool CanonicalTextToFieldValue(std::span<char> buffer, uint8_t fieldType) noexcept {
    // Text and stored value share the buffer, so the text must be read completely into a local
    // before the first byte is written. Types not listed return before the buffer is looked at.
    size_t need;
    switch (fieldType) {
        case ftDate:
        case ftTime:
            need = 4;
            break;
        case ftTimeStamp:
            need = 8;
            break;
        default:
            return true;
    }
    const std::string_view text(buffer.data(), strnlen(buffer.data(), buffer.size()));
    if (buffer.size() < need) return false;
    bool ok;
    switch (fieldType) {
        case ftDate: {
            int32_t day = kDateDelta;
            ok = TryCanonicalTextToDate(text, day);
            StoreLE(buffer.data(), uint32_t(ok ? day : kDateDelta), 4);
            break;
        }
        case ftTime: {
            int32_t ms = 0;
            ok = TryCanonicalTextToTime(text, ms);
            StoreLE(buffer.data(), uint32_t(ok ? ms : 0), 4);
            break;
        }
        default: {
            TTimeStamp ts;
            ok = TryCanonicalTextToTimeStamp(text, ts);
            // A failed read may have set part of ts, so the default replaces it whole. TTimeStamp
            // lists Time before Date.
            StoreDouble(buffer.data(), TimeStampToMSecs(ok ? ts : TTimeStamp{0, kDateDelta}));
            break;
        }
    }
    return ok;
}

// --- system ----------------------------------------------------------------------------

Currency GetOSVersion() {
    utsname name;
    if (uname(&name) != 0) return 0;
    const std::string_view release(name.release);
    const size_t majorEnd = release.find_first_not_of("0123456789");
    if (majorEnd == 0 || majorEnd == std::string_view::npos || release[majorEnd] != '.') return 0;
    const std::string_view rest = release.substr(majorEnd + 1);
    const size_t minorEnd = std::min(rest.find_first_not_of("0123456789"), rest.size());
    std::string text(release.substr(0, majorEnd));
    text += '.';
    text += rest.substr(0, minorEnd == 0 ? 1 : minorEnd);
    if (minorEnd == 0) text.back() = '0';
    Currency version = 0;
    // Currency counts in units of 1/10000, so "6.1" returns 61000.
    return TryCanonicalTextToCurrency(text, version) ? version : 0;
}

int GetOSPlatform() noexcept {
    return 2;
}

bool IsWordLiteral(std::string_view text) noexcept {
    int32_t v;
    // The parser takes the whole 32-bit range, so the word range has to be tested afterwards; "-1"
    // reads as an integer and is refused here.
    return TryParseInteger32(text, v) && v >= 0 && v <= 65535;
}

bool IsIntegerLiteral(std::string_view text) noexcept {
    int32_t v;
    return TryParseInteger32(text, v);
}

bool IsSmallIntLiteral(std::string_view text) noexcept {
    int32_t v;
    // Hexadecimal text can give a negative number: "$FFFFFFFF" reads as -1 and so lies within this
    // range.
    return TryParseInteger32(text, v) && v >= -32768 && v <= 32767;
}

bool IsLargeIntLiteral(std::string_view text) noexcept {
    int64_t v;
    return TryParseInteger64(text, v);
}

bool IsBooleanLiteral(std::string_view text) noexcept {
    // The value is dropped. Since CanonicalTextToBoolean uses the same reader, a literal accepted
    // here converts without raising; the checks below relate to their raising readers in the same
    // way.
    bool v;
    return TryCanonicalTextToBoolean(text, v);
}

bool IsFloatLiteral(std::string_view text) noexcept {
    long double v;
    return TryCanonicalTextToFloat(text, v);
}

bool IsCurrencyLiteral(std::string_view text) noexcept {
    Currency v;
    return TryCanonicalTextToCurrency(text, v);
}

bool IsDateLiteral(std::string_view text) noexcept {
    int32_t v;
    return TryCanonicalTextToDate(text, v);
}

bool IsDateTimeLiteral(std::string_view text) noexcept {
    TTimeStamp v;
    return TryCanonicalTextToTimeStamp(text, v);
}

bool IsTimeLiteral(std::string_view text) noexcept {
    int32_t v;
    return TryCanonicalTextToTime(text, v);
}

}  // namespace ostrim
