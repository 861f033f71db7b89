/*
 * Converts field values between the engine's types, either in place in one shared buffer or from a
 * source span to a separate output. ConvertFieldValue packs buffer, sizes and target into a
 * TConversion, and ConvertBetweenTypes picks the routine for the source type. That routine must
 * read the source into a local before it writes, because the result lands on the same bytes; on
 * success the bytes behind the result are zeroed, on failure the buffer is cleared or given a
 * default. BCD values pass through Currency, a whole number scaled by kCurrencyScale. The decimal
 * separator for currency text is shared by the whole process.
 */
#include "value_conversion.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <string>

#include "bcd.h"
#include "canonical_text.h"
#include "data_header_check.h"
#include "date_utils.h"
#include "engine_error.h"
#include "field_types.h"
#include "numeric_utils.h"
#include "value_layout.h"

namespace ostrim {
namespace {

// Atomic because any thread may convert while another changes the separator. It stands alone and
// guards no other data, so relaxed ordering is enough.
std::atomic<char> gDecimalSeparator{'.'};

// The type must be below 32, since shifting a 32-bit value by 32 or more is undefined. IsIn tests
// that first for codes known only at run time.
constexpr uint32_t Bit(uint8_t type) noexcept {
    return uint32_t(1) << type;
}

// The field types a value can have; the reserved codes and BLOB have no value here.
constexpr uint32_t kValueTypes = Bit(ftString) | Bit(ftDate) | Bit(ftBoolean) | Bit(ftSmallInt) |
                                 Bit(ftInteger) | Bit(ftFloat) | Bit(ftBCD) | Bit(ftBytes) |
                                 Bit(ftTime) | Bit(ftTimeStamp) | Bit(ftWord) | Bit(ftVarBytes) |
                                 Bit(ftLargeInt);

// The order of the two tests matters: the range check keeps an out-of-range code from reaching the
// shift, and such a code is simply in no set.
constexpr bool IsIn(uint8_t type, uint32_t set) noexcept {
    return type < 32 && (set & Bit(type)) != 0;
}

constexpr bool IsRawType(uint8_t type) noexcept {
    return type == ftBytes || type == ftVarBytes;
}

// Midnight at the start of day kDateDelta, stored when a text is no timestamp. The day number is
// widened before the product because, at 86,400,000 milliseconds a day, 32 bits hold fewer than 25
// days.
constexpr double kDefaultTimeStampMSecs = double(int64_t(kDateDelta) * kMSecsPerDay);

// The conversion in progress: the buffer and the two sizes, cut to the buffer.
struct TConversion {
    // A view of the caller's bytes, not a copy, so the const methods below still write through it.
    // It holds the source until the first write and the result afterwards.
    ConversionBuffer Buffer;
    // Both sizes count bytes and never exceed the buffer, which the text and prefix methods rely
    // on.
    size_t SourceSize;
    size_t TargetSize;
    uint8_t TargetScale;
    uint8_t TargetType;

    uint8_t* Data() const noexcept { return Buffer.data(); }

    // Stops at the first zero byte or at SourceSize, so a text that fills its field needs no
    // terminator. The view points into Buffer, and its characters change as soon as a result is
    // written.
    std::string_view SourceText() const noexcept {
        const char* text = reinterpret_cast<const char*>(Buffer.data());
        return {text, strnlen(text, SourceSize)};
    }

    // Zeros after the value's first `width` bytes.
    bool Done(size_t width) const noexcept {
        // The width is capped so that the start of the fill cannot pass the end of the buffer.
        // Returning true lets a successful path end in a single return.
        std::fill(Buffer.begin() + std::ptrdiff_t(std::min(width, Buffer.size())), Buffer.end(),
                  uint8_t(0));
        return true;
    }
    // Clears the source as well, so a failed conversion leaves neither old nor half-written bytes
    // behind.
    bool Fail() const noexcept {
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        return false;
    }

    // Bytes, varbytes and every raw copy: the first bytes of the source remain.
    bool KeepPrefix() const noexcept { return Done(std::min(SourceSize, TargetSize)); }

    // A string target: the text and its terminator, cut to the target size.
    bool PutText(std::string_view text) const noexcept {
        // "12345" with a target size of 10 gives n = 6 and copied = 5, and the zeros from Done
        // supply the terminator. With a target size of 4 both are 4, so "1234" fills the target
        // and has no terminator inside it. The text must not lie in Buffer, as the copy goes
        // straight over it.
        const size_t n = std::min(text.size() + 1, TargetSize);
        const size_t copied = std::min(text.size(), n);
        std::copy_n(text.data(), copied, Data());
        return Done(copied);
    }

    // Writes the value at its full width whatever TargetSize says, so the buffer must hold at
    // least the widest type stored. T has to be exactly the stored type, because its size decides
    // where the zeros begin.
    template <class T>
    bool Put(T value) const noexcept {
        StoreLE(Data(), value);
        return Done(sizeof(T));
    }

    // The conversion routines are noexcept, so the exception from the BCD code has to be turned
    // into a plain failure here.
    bool PutCurrencyAsBcd(Currency amount) const noexcept {
        TBcd bcd;
        try {
            CurrencyToBcd(TargetScale, bcd, amount);
        } catch (const EOSTRIMEngineError&) {
            return Fail();  // the integer digits do not fit beside the places
        }
        return Put(bcd);
    }
};

// Whole numbers written as decimal text.
std::string_view IntegerText(int64_t value, char (&text)[24]) noexcept {
    // The text has no terminator; the returned view carries the length and is valid only as long
    // as the caller's array.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    (void)ec;  // 24 bytes hold every 64-bit value
    return {text, size_t(end - text)};
}

// On overflow amount still receives the wrapped product, so callers have to test the result before
// they use it.
bool TryAmountFromInteger(int64_t value, Currency& amount) noexcept {
    return !__builtin_mul_overflow(value, kCurrencyScale, &amount);
}

// On failure amount keeps its earlier value, since the assignment is not reached when the call
// throws.
bool TryBcdAmount(const uint8_t* stored, Currency& amount) noexcept {
    try {
        amount = BcdToCurrency(stored);
        return true;
    } catch (const EOSTRIMEngineError&) {
        return false;  // malformed digits or beyond the currency range
    }
}

// A whole number into a numeric or boolean target, or as decimal text. Narrow targets keep
// the low bits. accepted names the targets the source type has a rule for.
bool PutInteger(const TConversion& c, int64_t value, uint32_t accepted) noexcept {
    // This test comes before the switch because the switch knows more targets than some sources
    // allow; it is what keeps a boolean from becoming a float.
    if (!IsIn(c.TargetType, accepted)) return c.Fail();
    switch (c.TargetType) {
        case ftString: {
            char text[24];
            return c.PutText(IntegerText(value, text));
        }
        case ftBoolean:
            return c.Put(NormalizeBoolean(value != 0));
        case ftSmallInt:
        case ftWord:
            // The low 16 bits remain: 70000 is stored as 70000 - 65536 = 4464, and -1 as 65535,
            // which a small integer reads back as -1.
            return c.Put(uint16_t(uint64_t(value)));
        case ftInteger:
            return c.Put(uint32_t(uint64_t(value)));
        case ftLargeInt:
            return c.Put(value);
        case ftFloat:
            // Beyond 2 to the 53rd a double cannot hold every whole number, so large 64-bit values
            // are rounded.
            return c.Put(double(value));
        case ftBCD: {
            Currency amount;
            if (!TryAmountFromInteger(value, amount)) return c.Fail();
            return c.PutCurrencyAsBcd(amount);
        }
        case ftBytes:
        case ftVarBytes:
            // Nothing has been written yet, so the stored bytes of the source are what is kept,
            // not the number in value.
            return c.KeepPrefix();
        default:
            return c.Fail();
    }
}

constexpr uint32_t kRawTargets = Bit(ftBytes) | Bit(ftVarBytes);
// Date, time and timestamp are absent, so a whole number never converts to them.
constexpr uint32_t kIntegerTargets = Bit(ftString) | Bit(ftBoolean) | Bit(ftSmallInt) |
                                     Bit(ftInteger) | Bit(ftFloat) | Bit(ftBCD) | Bit(ftWord) |
                                     Bit(ftLargeInt) | kRawTargets;
// A boolean becomes 1 or 0 in the integer types and BCD, never a float.
constexpr uint32_t kBooleanTargets = kIntegerTargets & ~Bit(ftFloat);

// A string target does not arrive here, as ConvertFieldValue settles equal types itself. Each case
// parses into a local before writing, because text still points into the buffer.
bool ConvertString(const TConversion& c) noexcept {
    const std::string_view text = c.SourceText();
    switch (c.TargetType) {
        case ftDate: {
            int32_t day;
            if (!TryCanonicalTextToDate(text, day)) {
                // Fail must run first: it zeroes the whole buffer and would wipe out the default
                // day stored next. The result is still false, so a caller can tell the default
                // from a converted date.
                c.Fail();
                StoreLE(c.Data(), kDateDelta);
                return false;
            }
            return c.Put(day);
        }
        case ftBoolean: {
            bool value;
            if (!TryCanonicalTextToBoolean(text, value)) return c.Fail();
            return c.Put(NormalizeBoolean(value));
        }
        case ftSmallInt:
        case ftWord:
        case ftInteger: {
            int32_t value;
            if (!TryParseInteger32(text, value)) return c.Fail();
            // The text is parsed as a 32-bit number and only then narrowed, so "70000" for a small
            // integer succeeds and stores 4464.
            return PutInteger(c, value, kIntegerTargets);
        }
        case ftLargeInt: {
            int64_t value;
            if (!TryParseInteger64(text, value)) return c.Fail();
            return c.Put(value);
        }
        case ftFloat: {
            Extended value;
            if (!TryCanonicalTextToFloat(text, value)) return c.Fail();
            const double stored = double(value);
            // A finite number too large for the stored float does not convert.
            if (std::isfinite(value) && !std::isfinite(stored)) return c.Fail();
            return c.Put(stored);
        }
        case ftBCD: {
            Currency amount;
            // Currency text follows the user's separator, while the float case above reads
            // canonical text and does not depend on that setting.
            if (!TryLocaleTextToCurrency(text, UserDecimalSeparator(), amount)) return c.Fail();
            return c.PutCurrencyAsBcd(amount);
        }
        case ftBytes:
        case ftVarBytes:
            return c.KeepPrefix();
        case ftTime: {
            int32_t ms;
            if (!TryCanonicalTextToTime(text, ms)) return c.Fail();
            return c.Put(ms);
        }
        case ftTimeStamp: {
            TTimeStamp ts;
            if (!TryCanonicalTextToTimeStamp(text, ts)) {
                c.Fail();
                // As with dates, the default goes in after the clearing, and the conversion still
                // reports failure.
                StoreLE(c.Data(), kDefaultTimeStampMSecs);
                return false;
            }
            return c.Put(TimeStampToMSecs(ts));
        }
        default:
            return c.Fail();
    }
}

// Both limits are themselves valid days.
constexpr bool IsValidDayNumber(int32_t day) noexcept {
    return day >= kMinDayNumber && day <= kMaxDayNumber;
}

bool ConvertDate(const TConversion& c) noexcept {
    const int32_t day = LoadLE<int32_t>(c.Data());
    switch (c.TargetType) {
        case ftString:
            if (!IsValidDayNumber(day)) return c.Fail();
            return c.PutText(DayNumberToCanonicalText(day));
        case ftTimeStamp:
            if (!IsValidDayNumber(day)) return c.Fail();
            // The time comes first in TTimeStamp, so this is midnight of the given day.
            return c.Put(TimeStampToMSecs({0, day}));
        case ftBytes:
        case ftVarBytes:
            return c.KeepPrefix();
        default:
            return c.Fail();
    }
}

bool ConvertFloat(const TConversion& c) noexcept {
    const double value = LoadLE<double>(c.Data());
    switch (c.TargetType) {
        case ftString:
            return c.PutText(FloatToCanonicalText(value));
        case ftSmallInt:
        case ftWord:
        case ftInteger:
        case ftLargeInt: {
            int64_t whole;
            // Truncates toward zero before narrowing: 70000.9 becomes 70000 and then 4464 in a
            // small integer. What does not fit 64 bits fails instead of wrapping.
            if (!TryTruncToInt64(value, whole)) return c.Fail();
            return PutInteger(c, whole, kIntegerTargets);
        }
        case ftBCD: {
            Currency amount;
            // Rounds to the nearest amount, unlike the integer targets, which cut off the
            // fraction. The product is formed in Extended to lose less precision than a double
            // would.
            if (!TryRoundToInt64(Extended(value) * kCurrencyScale, amount)) return c.Fail();
            return c.PutCurrencyAsBcd(amount);
        }
        case ftBytes:
        case ftVarBytes:
            return c.KeepPrefix();
        default:
            return c.Fail();
    }
}

bool ConvertBcd(const TConversion& c) noexcept {
    // Raw copies come before decoding, so bytes that are no proper BCD number can still be copied
    // as they are.
    if (IsRawType(c.TargetType)) return c.KeepPrefix();
    Currency amount;
    if (!TryBcdAmount(c.Data(), amount)) return c.Fail();
    switch (c.TargetType) {
        case ftString: {
            char text[32];
            return c.PutText(CurrencyToLocaleText(amount, UserDecimalSeparator(), text));
        }
        case ftFloat:
            return c.Put(double(Extended(amount) / kCurrencyScale));
        case ftBoolean:
            // Tests the scaled amount and not the whole part, so 0.5 is true although it becomes 0
            // as an integer.
            return c.Put(NormalizeBoolean(amount != 0));
        case ftSmallInt:
        case ftWord:
        case ftInteger:
        case ftLargeInt:
            // Integer division drops the fraction toward zero, so -2.5 becomes -2.
            return PutInteger(c, amount / kCurrencyScale, kIntegerTargets);
        default:
            return c.Fail();
    }
}

bool ConvertTime(const TConversion& c) noexcept {
    const int32_t ms = LoadLE<int32_t>(c.Data());
    switch (c.TargetType) {
        case ftString: {
            // Arithmetic leaves times outside the day (23:00 + 2 hours is 25:00); the text is
            // the time of day a clock shows for them, which reads back as a time.
            const int32_t ofDay = (ms % kMSecsPerDay + kMSecsPerDay) % kMSecsPerDay;
            // For one hour before midnight, -3,600,000, the first remainder stays negative; adding
            // a day gives 82,800,000, which is 23:00. The second remainder brings values that were
            // not negative back below one day.
            return c.PutText(MSecsOfDayToCanonicalText(ofDay));
        }
        case ftTimeStamp:
            // A time has no date of its own and gets day kDateDelta, the same day the default
            // timestamp uses.
            return c.Put(TimeStampToMSecs({ms, kDateDelta}));
        case ftBytes:
        case ftVarBytes:
            return c.KeepPrefix();
        default:
            return c.Fail();
    }
}

bool ConvertTimeStamp(const TConversion& c) noexcept {
    // Raw targets take the stored bytes even when the number cannot be split into a date and a
    // time, so this test has to stay ahead of the split.
    if (IsRawType(c.TargetType)) return c.KeepPrefix();
    TTimeStamp ts;
    if (!TrySplitTimeStamp(LoadLE<double>(c.Data()), ts)) return c.Fail();
    switch (c.TargetType) {
        case ftString:
            return c.PutText(TimeStampToCanonicalText(ts));
        case ftDate:
            return c.Put(ts.Date);
        case ftTime:
            return c.Put(ts.Time);
        default:
            return c.Fail();
    }
}

bool ConvertBetweenTypes(uint8_t sourceType, const TConversion& c) {
    const uint8_t* v = c.Data();
    switch (sourceType) {
        case ftString:
            return ConvertString(c);
        case ftDate:
            return ConvertDate(c);
        case ftBoolean: {
            // Booleans are stored in 16 bits, and a nonzero value of any kind counts as true.
            const bool truth = LoadLE<uint16_t>(v) != 0;
            // Text has to be handled before PutInteger, which would also accept a string target
            // but write the digit 1 or 0.
            if (c.TargetType == ftString) return c.PutText(BooleanToCanonicalText(truth));
            return PutInteger(c, truth ? 1 : 0, kBooleanTargets);
        }
        case ftSmallInt:
            // The type read here decides the sign: the bytes FF FF are -1 as a small integer and
            // 65535 as a word.
            return PutInteger(c, LoadLE<int16_t>(v), kIntegerTargets);
        case ftWord:
            return PutInteger(c, LoadLE<uint16_t>(v), kIntegerTargets);
        case ftInteger:
            return PutInteger(c, LoadLE<int32_t>(v), kIntegerTargets);
        case ftLargeInt:
            return PutInteger(c, LoadLE<int64_t>(v), kIntegerTargets);
        case ftFloat:
            return ConvertFloat(c);
        case ftBCD:
            return ConvertBcd(c);
        case ftBytes:
        case ftVarBytes:
            // Raw bytes are taken over unchanged for any type in kValueTypes; they are not checked
            // to form a valid value of that type.
            return IsIn(c.TargetType, kValueTypes) ? c.KeepPrefix() : c.Fail();
        case ftTime:
            return ConvertTime(c);
        case ftTimeStamp:
            return ConvertTimeStamp(c);
        default:
            return true;  // no value of its own here: left alone
    }
}

}  // namespace

char UserDecimalSeparator() noexcept {
    return gDecimalSeparator.load(std::memory_order_relaxed);
}

// Refuses characters that could be part of a number, and blanks and control characters; the old
// separator then stays in force. The cast to unsigned keeps bytes above 127 from comparing as
// negative and being refused as control characters.
bool SetUserDecimalSeparator(char separator) noexcept {
    const auto u = static_cast<unsigned char>(separator);
    if (u <= ' ' || (separator >= '0' && separator <= '9') || separator == '+' ||
        separator == '-' || separator == 'e' || separator == 'E')
        return false;
    gDecimalSeparator.store(separator, std::memory_order_relaxed);
    return true;
}

// The result is a view into the caller's array, without a terminator. Subtracting from zero in
// unsigned arithmetic gives the right magnitude even for the lowest 64-bit value, which has no
// positive counterpart.
std::string_view CurrencyToLocaleText(Currency amount, char separator, char (&text)[32]) noexcept {
    const uint64_t magnitude = amount < 0 ? 0 - uint64_t(amount) : uint64_t(amount);
    char* p = text;
    if (amount < 0) *p++ = '-';
    p = std::to_chars(p, text + sizeof text, magnitude / uint64_t(kCurrencyScale)).ptr;
    uint64_t fraction = magnitude % uint64_t(kCurrencyScale);
    if (fraction != 0) {
        *p++ = separator;
        // Writes one decimal place per turn and stops when nothing is left, so there are no
        // trailing zeros. For twelve and a half the fraction is half the scale and the first unit
        // a tenth of it: the digit is 5, the remainder 0, and the text "12.5".
        for (uint64_t unit = uint64_t(kCurrencyScale) / 10; fraction != 0; unit /= 10) {
            *p++ = char('0' + fraction / unit);
            fraction %= unit;
        }
    }
    return {text, size_t(p - text)};
}

// With ',' as the separator, "12,5" is rewritten to "12.5" and parsed, while "12.5" is refused, so
// a point is never silently taken for decimals.
bool TryLocaleTextToCurrency(std::string_view text, char separator, Currency& amount) noexcept {
    if (separator == '.') return TryCanonicalTextToCurrency(text, amount);
    char canonical[kConversionBufferSize];
    if (text.size() > sizeof canonical) return false;  // no amount is that long
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the user's separator marks the decimals.
        if (text[i] == '.') return false;
        canonical[i] = text[i] == separator ? '.' : text[i];
    }
    return TryCanonicalTextToCurrency({canonical, text.size()}, amount);
}

bool ConvertFieldValue(uint8_t sourceType, uint8_t sourceSize, ConversionBuffer buffer,
                       uint8_t targetScale, uint8_t targetSize, uint8_t targetType) noexcept {
    // Capping the sizes here is what lets the methods of TConversion copy by size without checking
    // the buffer again.
    const TConversion c{buffer, std::min<size_t>(sourceSize, buffer.size()),
                        std::min<size_t>(targetSize, buffer.size()), targetScale, targetType};
    // Text and raw bytes are cut again, as the target may be shorter: "abcdef" with a target size
    // of 4 leaves "abcd". Other types have a fixed layout and stay untouched, and a BCD value is
    // not brought to targetScale.
    if (sourceType == targetType) {
        if (sourceType == ftString || IsRawType(sourceType)) return c.KeepPrefix();
        return true;
    }
    try {
        return ConvertBetweenTypes(sourceType, c);
    } catch (...) {
        // The canonical writers allocate; lack of memory is a failed conversion here.
        return c.Fail();
    }
}

// Output is written only once nothing can fail any more, so it is unchanged whenever the result is
// false. Unlike ConvertFieldValue, this accepts only numbers and the two conversions between date
// and timestamp; even a date to a date returns false.
bool CoerceValueToType(std::span<const uint8_t> source, uint8_t sourceType, uint8_t targetType,
                       uint8_t targetScale, std::span<uint8_t> output) noexcept {
    const uint8_t sourceWidth = ValueLayoutSize(sourceType);
    const uint8_t targetWidth = ValueLayoutSize(targetType);
    // A width of 0 marks a type without a fixed layout. Both spans are measured before the first
    // load or store.
    if (sourceWidth == 0 || targetWidth == 0 || source.size() < sourceWidth ||
        output.size() < targetWidth)
        return false;
    const uint8_t* v = source.data();
    uint8_t* out = output.data();

    if (targetType == ftDate || targetType == ftTimeStamp) {
        if (targetType == ftDate && sourceType == ftTimeStamp) {
            TTimeStamp ts;
            if (!TrySplitTimeStamp(LoadLE<double>(v), ts)) return false;
            StoreLE(out, ts.Date);
            return true;
        }
        if (targetType == ftTimeStamp && sourceType == ftDate) {
            StoreLE(out, TimeStampToMSecs({0, LoadLE<int32_t>(v)}));
            return true;
        }
        return false;
    }

    // Numeric to numeric: whole numbers, floats and currency amounts.
    int64_t whole = 0;  // the source truncated toward zero
    Extended real = 0;  // the source as an extended float
    Currency amount = 0;
    switch (sourceType) {
        case ftSmallInt:
            whole = LoadLE<int16_t>(v);
            break;
        case ftWord:
            whole = LoadLE<uint16_t>(v);
            break;
        case ftInteger:
            whole = LoadLE<int32_t>(v);
            break;
        case ftLargeInt:
            whole = LoadLE<int64_t>(v);
            break;
        case ftFloat:
            real = LoadLE<double>(v);
            // The truncated number is needed only for integer targets. Skipping it for float and
            // BCD lets a value beyond 64 bits still reach a float, while BCD makes its own range
            // check below.
            if (targetType != ftFloat && targetType != ftBCD && !TryTruncToInt64(real, whole))
                return false;
            break;
        case ftBCD:
            if (!TryBcdAmount(v, amount)) return false;
            whole = amount / kCurrencyScale;
            real = Extended(amount) / kCurrencyScale;
            break;
        default:
            return false;
    }
    // Source types that are not numbers have already returned, so whatever is neither float nor
    // BCD is a whole number here.
    const bool fromInteger = sourceType != ftFloat && sourceType != ftBCD;
    if (fromInteger) real = Extended(whole);

    switch (targetType) {
        case ftSmallInt:
        case ftWord:
            // Keeps the low 16 bits, the same narrowing as PutInteger.
            StoreLE(out, uint16_t(uint64_t(whole)));
            return true;
        case ftInteger:
            StoreLE(out, uint32_t(uint64_t(whole)));
            return true;
        case ftLargeInt:
            StoreLE(out, whole);
            return true;
        case ftFloat:
            StoreLE(out, double(real));
            return true;
        case ftBCD: {
            if (sourceType == ftBCD) return false;  // no rule: already the target type
            // Whole numbers are scaled in exact integer arithmetic with an overflow test; floats
            // are scaled as Extended and rounded. In both cases amount is set before it is used
            // below.
            if (fromInteger ? !TryAmountFromInteger(whole, amount)
                            : !TryRoundToInt64(real * kCurrencyScale, amount))
                return false;
            TBcd bcd;
            try {
                CurrencyToBcd(targetScale, bcd, amount);
            } catch (const EOSTRIMEngineError&) {
                return false;
            }
            StoreLE(out, bcd);
            return true;
        }
        default:
            return false;
    }
}

// Answers for the types alone; a value may still fail to convert. The target comes first and the
// source second, the reverse of ConvertFieldValue, and both are plain bytes, so swapped arguments
// would compile.
bool IsCastTypeCompatible(uint8_t targetType, uint8_t sourceType) noexcept {
    constexpr uint32_t kNumbers = Bit(ftSmallInt) | Bit(ftInteger) | Bit(ftFloat) | Bit(ftBCD) |
                                  Bit(ftWord) | Bit(ftLargeInt);
    // ftNone is grouped with the texts, so a source without a type is accepted for every target
    // that has a rule here.
    constexpr uint32_t kTexts = Bit(ftNone) | Bit(ftString) | Bit(ftBytes) | Bit(ftVarBytes);
    uint32_t accepted;
    switch (targetType) {
        case ftString:
        case ftBlob:
        case ftBytes:
        case ftVarBytes:
            return true;
        case ftDate:
            accepted = kTexts | Bit(ftDate) | Bit(ftTimeStamp);
            break;
        case ftBoolean:
            // Matches kBooleanTargets, which leaves out floats in the other direction.
            accepted = kTexts | Bit(ftBoolean) | (kNumbers & ~Bit(ftFloat));
            break;
        case ftSmallInt:
        case ftWord:
            // Only the 16-bit integers and boolean itself accept a boolean source; the wider
            // numbers below do not.
            accepted = kTexts | Bit(ftBoolean) | kNumbers;
            break;
        case ftInteger:
        case ftFloat:
        case ftBCD:
        case ftLargeInt:
            accepted = kTexts | kNumbers;
            break;
        case ftTime:
            accepted = kTexts | Bit(ftTime) | Bit(ftTimeStamp);
            break;
        case ftTimeStamp:
            accepted = kTexts | Bit(ftDate) | Bit(ftTime) | Bit(ftTimeStamp);
            break;
        default:
            return false;
    }
    // A source such as ftBlob is in none of the sets and is refused here, though the string and
    // raw targets above take any source.
    return IsIn(sourceType, accepted);
}

bool IsValidLiteralForType(std::string_view text, uint8_t fieldType) noexcept {
    // The same rule the data file applies to its stored defaults and limits.
    return IsValidFieldLiteral(ShortString(text), fieldType);
}

}  // namespace ostrim
