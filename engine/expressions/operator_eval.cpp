/*
 * Computes unary, binary and text-prefix operators over typed values held in raw bytes. The
 * node-level functions wrap operand and result nodes in views, call the value-level functions and
 * copy the NULL flag back. There a TResultWriter first zeroes the result, then the operator code
 * picks a path: comparisons produce an order that Decide turns into a boolean, and arithmetic
 * tries the calendar rules before choosing integer, float or BCD work by the result type. Because
 * zeroing comes first, a path that writes nothing, or raises, leaves FALSE or zero behind.
 */
#include "operator_eval.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "bcd.h"
#include "collation.h"
#include "comparison_order.h"
#include "date_utils.h"
#include "engine_error.h"
#include "field_types.h"
#include "string_utils.h"
#include "value_conversion.h"
#include "value_layout.h"

namespace ostrim {
namespace {

using Int128 = __int128;

// A blob counts as text only with the memo subtype; other blobs have no comparison rule below,
// although + accepts any blob on its left.
constexpr bool IsText(uint8_t type, uint8_t subType) noexcept {
    return type == ftString || (type == ftBlob && subType == fstMemo);
}
constexpr bool IsText(const TOperandValue& v) noexcept {
    return IsText(v.Type, v.SubType);
}
// Dates, times and booleans are left out although WholeOf can read them: this test is what tells a
// count of days from a date in the calendar rules.
constexpr bool IsWhole(uint8_t type) noexcept {
    return type == ftSmallInt || type == ftInteger || type == ftWord || type == ftLargeInt;
}
constexpr bool IsNumeric(uint8_t type) noexcept {
    return IsWhole(type) || type == ftFloat || type == ftBCD;
}
// The NULL literal is NULL whatever its flag says.
constexpr bool IsNullValue(const TOperandValue& v) noexcept {
    return v.IsNull || v.Type == ftNone;
}

[[noreturn]] void RaiseFloatOverflow() {
    RaiseEngineError(OSTRIM_FLDLIMIT, {.Message = "floating-point overflow in an expression"});
}
// Codes outside the operators' own are refused: answering FALSE or 0 would hide the damage.
[[noreturn]] void RaiseUnknownOperator(ExpOperatorCode code) {
    const std::string message = "Internal error: unknown operator code " + std::to_string(code);
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = message});
}
[[noreturn]] void RaiseCurrencyOverflow() {
    RaiseEngineError(OSTRIM_FLDLIMIT, {.Message = "BCD value outside the currency range"});
}

// Operand reads never go past the bytes the operand has; a value too short reads as zero.
template <class T>
T Load(const TOperandValue& v) noexcept {
    return v.Bytes.size() >= sizeof(T) ? LoadLE<T>(v.Bytes.data()) : T{};
}

// Integer-like and largeint values sign- or zero-extended by their type; dates and times as
// their day numbers and milliseconds.
int64_t WholeOf(const TOperandValue& v) noexcept {
    // The stored type decides the widening: the bytes FF FF are -1 as a smallint and 65535 as a
    // word. Types without a whole-number reading give 0.
    switch (v.Type) {
        case ftSmallInt:
            return Load<int16_t>(v);
        case ftWord:
        case ftBoolean:
            return Load<uint16_t>(v);
        case ftInteger:
        case ftDate:
        case ftTime:
            return Load<int32_t>(v);
        case ftLargeInt:
            return Load<int64_t>(v);
        default:
            return 0;
    }
}

Currency AmountOf(const TOperandValue& v) {
    // Amounts are integers in units of 1/10000, so 12.34 is 123400.
    return v.Bytes.size() >= sizeof(TBcd) ? BcdToCurrency(v.Bytes.data()) : 0;
}

// A BCD operand enters float arithmetic as its amount with four decimal places.
Extended RealOf(const TOperandValue& v) {
    switch (v.Type) {
        case ftFloat:
        case ftTimeStamp:
            return Load<double>(v);
        case ftBCD:
            return Extended(AmountOf(v)) / kCurrencyScale;
        default:
            return Extended(WholeOf(v));
    }
}

std::string_view TextOf(const TOperandValue& v) noexcept {
    if (IsNullValue(v)) return {};
    // A negative size counts as 0, and the text then ends at its first zero byte: a field of size
    // 10 holding "ab" and zeros gives "ab".
    const size_t readable = std::min(size_t(std::max(v.Size, 0)), v.Bytes.size());
    const char* text = reinterpret_cast<const char*>(v.Bytes.data());
    return {text, strnlen(text, readable)};
}

// Texts are compared over the bytes their values hold: a length longer than a value reads
// its missing bytes as zeros rather than past its end.
int CompareTexts(EngineLocale locale, const TOperandValue& left, const TOperandValue& right,
                 uint16_t length, bool caseInsensitive) {
    // Unlike TextOf, this view is not cut at the first zero byte. A NULL reads as the empty text,
    // which the ordering operators rely on, since they pass NULL texts straight in.
    const auto readable = [](const TOperandValue& v) {
        if (IsNullValue(v)) return std::string_view();
        return std::string_view(reinterpret_cast<const char*>(v.Bytes.data()),
                                std::min(size_t(std::max(v.Size, 0)), v.Bytes.size()));
    };
    return CompareLocaleStrings(locale, readable(left), readable(right), length, caseInsensitive);
}

constexpr Extended DayMSecs(int64_t day) noexcept {
    // The day is converted before the multiplication, so a day far outside the calendar cannot
    // overflow a 64-bit product.
    return Extended(day) * kMSecsPerDay;
}

// Bytes over the left operand's size; right bytes past the right operand's own count as 0.
int CompareRawBytes(const TOperandValue& left, const TOperandValue& right) noexcept {
    const size_t l = std::min(size_t(std::max(left.Size, 0)), left.Bytes.size());
    const size_t r = std::min(size_t(std::max(right.Size, 0)), right.Bytes.size());
    const size_t common = std::min(l, r);
    const int order = CompareBytes(left.Bytes.data(), right.Bytes.data(), common);
    if (order != 0 || l <= r) return order;
    const auto rest = left.Bytes.subspan(common, l - common);
    // A longer left value equals a shorter right one only if its extra bytes are zero: {1,2,0}
    // against {1,2} gives 0, {1,2,3} against {1,2} gives 1.
    return std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }) ? 0 : 1;
}

// Gives the order of two values, or kUnordered for a pair of types without a rule. Both callers
// deal with NULLs first, since the stored bytes would be compared here whatever the NULL flags
// say. The operator code matters only for booleans and byte fields.
int CompareNonNull(ExpOperatorCode code, const TOperandValue& l, const TOperandValue& r,
                   EngineLocale locale) {
    const bool equality = code == eocEqual || code == eocNotEqual;
    if (IsText(l) && IsText(r)) return CompareTexts(locale, l, r, 0, false);
    if (IsNumeric(l.Type) && IsNumeric(r.Type)) {
        if (l.Type == ftBCD || r.Type == ftBCD) {
            // Four decimal places: amounts against the other operand x 10000. A float is
            // rounded there, as it is when it becomes currency: 12.34 is 123399.99... x 10000
            // in binary, and cut it would never equal the amount 12.34.
            if (l.Type == ftFloat || r.Type == ftFloat) {
                // The float loses everything beyond four places: 12.34004 becomes 123400.4, rounds
                // to 123400 and so equals the amount 12.34.
                const auto scaled = [](const TOperandValue& v) {
                    return v.Type == ftBCD ? Extended(AmountOf(v))
                                           : RoundHalfEven(RealOf(v) * kCurrencyScale);
                };
                return Order(scaled(l), scaled(r));
            }
            const auto scaled = [](const TOperandValue& v) {
                // A largeint times 10000 can exceed 64 bits, hence the 128-bit product; no
                // rounding takes place on this path.
                return v.Type == ftBCD ? Int128(AmountOf(v)) : Int128(WholeOf(v)) * kCurrencyScale;
            };
            return Order(scaled(l), scaled(r));
        }
        if (l.Type == ftFloat || r.Type == ftFloat) return Order(RealOf(l), RealOf(r));
        // Two whole numbers stay in 64-bit integers, so neighbouring large values are told apart
        // exactly.
        return Order(WholeOf(l), WholeOf(r));
    }
    const bool lDay = l.Type == ftDate || l.Type == ftTimeStamp;
    const bool rDay = r.Type == ftDate || r.Type == ftTimeStamp;
    if (lDay && rDay) {
        if (l.Type == ftDate && r.Type == ftDate) return Order(WholeOf(l), WholeOf(r));
        // A date is its midnight: equal to a timestamp only at 00:00.
        const auto msecs = [](const TOperandValue& v) {
            return v.Type == ftDate ? DayMSecs(WholeOf(v)) : Extended(Load<double>(v));
        };
        return Order(msecs(l), msecs(r));
    }
    if (l.Type == ftTime && r.Type == ftTime) return Order(WholeOf(l), WholeOf(r));
    // Booleans and byte fields can only be equal or unequal; with < or > they fall through to
    // kUnordered. Comparing against 0 first makes any two nonzero booleans equal, such as 1 and
    // 0xFFFF.
    if (equality && l.Type == ftBoolean && r.Type == ftBoolean)
        return Order(WholeOf(l) != 0, WholeOf(r) != 0);
    if (equality && l.Type == ftBytes && r.Type == ftBytes) return CompareRawBytes(l, r);
    return kUnordered;
}

// Writes into the result's bytes only: the value is zero before anything is written, so a
// pair the operator has no rule for is FALSE, or zero.
class TResultWriter {
  public:
    explicit TResultWriter(TResultValue& result) noexcept : result_(result) {
        result_.IsNull = false;
        // The stated size may be smaller than the type's stored layout, so the larger of the two
        // is cleared. A width of 2 still clears 8 bytes when the buffer has them.
        const size_t width =
            std::max<size_t>(size_t(std::max(result.Size, 0)), ValueLayoutSize(result.Type));
        // Most results are numbers and booleans: one store clears them.
        if (width <= sizeof(uint64_t) && result.Bytes.size() >= sizeof(uint64_t))
            StoreLE(result.Bytes.data(), uint64_t(0));
        else
            std::fill_n(result.Bytes.begin(), std::min(width, result.Bytes.size()), uint8_t(0));
    }

    // The type of the argument fixes how many bytes are written, which is why callers cast
    // explicitly. A value wider than the buffer is dropped whole, leaving the zero, rather than
    // written in part.
    template <class T>
    void Put(T value) noexcept {
        if (result_.Bytes.size() >= sizeof(T)) StoreLE(result_.Bytes.data(), value);
    }
    // TRUE is computed as all ones and stored as 1.
    void PutBoolean(bool value) noexcept { Put(NormalizeBoolean(value ? 0xFFFF : 0)); }
    void PutFloat(Extended value) {
        // The check follows the narrowing, because a value can be finite as Extended and still be
        // too large for the stored double.
        const double stored = double(value);
        if (!std::isfinite(stored)) RaiseFloatOverflow();
        Put(stored);
    }
    void PutAmount(Int128 amount, uint8_t scale) {
        // Checked while still 128 bits wide; once narrowed to Currency, an amount out of range
        // could no longer be recognised.
        if (amount > INT64_MAX || amount < INT64_MIN) RaiseCurrencyOverflow();
        TBcd bcd;
        CurrencyToBcd(scale, bcd, Currency(amount));
        Put(bcd);
    }
    void PutText(std::string_view first, std::string_view second) noexcept {
        // Also guards the subtraction below: with a size of 0, taking one byte off for the
        // terminator would wrap around to a huge room.
        if (result_.Bytes.empty() || result_.Size <= 0) return;
        // One byte of the size is the terminator, which the zeroing has written already.
        const size_t room = std::min(size_t(result_.Size), result_.Bytes.size()) - 1;
        // The first text has priority and the second gets what is left: with size 6, "abc" and
        // "defg" have room for 5 bytes and give "abcde".
        const size_t n1 = std::min(first.size(), room);
        const size_t n2 = std::min(second.size(), room - n1);
        std::copy_n(first.data(), n1, result_.Bytes.data());
        std::copy_n(second.data(), n2, result_.Bytes.data() + n1);
    }
    void SetNull() noexcept { result_.IsNull = true; }

  private:
    TResultValue& result_;
};

// Divides and rounds to nearest, with halves going to the even neighbour: 5/2 gives 2, 7/2 gives 4
// and -7/2 gives -4. The denominator must not be 0.
Int128 RoundedQuotient(Int128 numerator, Int128 denominator) noexcept {
    Int128 quotient = numerator / denominator;
    const Int128 rest = numerator % denominator;
    const Int128 twice = rest < 0 ? -2 * rest : 2 * rest;
    const Int128 divisor = denominator < 0 ? -denominator : denominator;
    if (twice > divisor || (twice == divisor && (quotient & 1) != 0))
        quotient += (numerator < 0) != (denominator < 0) ? -1 : 1;
    return quotient;
}

// BCD arithmetic on currency amounts, exact until the one rounding to a whole amount.
void EvaluateBcd(ExpOperatorCode code, const TOperandValue& l, const TOperandValue& r,
                 TResultWriter& out) {
    const bool lBcd = l.Type == ftBCD, rBcd = r.Type == ftBCD;
    const Int128 a = lBcd ? Int128(AmountOf(l)) : Int128(WholeOf(l));
    const Int128 b = rBcd ? Int128(AmountOf(r)) : Int128(WholeOf(r));
    // Written with the BCD operand's places, the left one's when both are BCD.
    const uint8_t scale = lBcd ? l.Scale : r.Scale;
    // Sums need both sides in the same unit, so a whole number is raised to an amount: 1.5 + 2 is
    // 15000 + 20000 = 35000, or 3.5.
    const auto scaled = [](Int128 v, bool isBcd) { return isBcd ? v : v * kCurrencyScale; };
    switch (code) {
        case eocAdd:
            return out.PutAmount(scaled(a, lBcd) + scaled(b, rBcd), scale);
        case eocSubtract:
            return out.PutAmount(scaled(a, lBcd) - scaled(b, rBcd), scale);
        case eocMultiply:
            // The product of two amounts carries the factor 10000 twice, so one is divided out:
            // 1.5 x 1.5 is 225000000 / 10000 = 22500, or 2.25. With a whole factor the product is
            // an amount already. Two 64-bit factors always fit in 128 bits.
            if (lBcd && rBcd) return out.PutAmount(RoundedQuotient(a * b, kCurrencyScale), scale);
            return out.PutAmount(a * b, scale);
        case eocDivide:
            // Must come before RoundedQuotient, which would divide by this zero.
            if (b == 0) return out.SetNull();
            // The numerator is scaled so that the quotient comes out as an amount. Between two
            // amounts the factor cancels and is put back once; a whole number over an amount needs
            // it twice: 1 / 1.5 is 100000000 / 15000, rounded to 6667, or 0.6667.
            if (lBcd && rBcd) return out.PutAmount(RoundedQuotient(a * kCurrencyScale, b), scale);
            if (lBcd) return out.PutAmount(RoundedQuotient(a, b), scale);
            return out.PutAmount(RoundedQuotient(a * kCurrencyScale * kCurrencyScale, b), scale);
        default:
            return;
    }
}

void EvaluateFloat(ExpOperatorCode code, const TOperandValue& l, const TOperandValue& r,
                   TResultWriter& out) {
    const Extended a = RealOf(l), b = RealOf(r);
    Extended value;
    switch (code) {
        case eocAdd:
            value = a + b;
            break;
        case eocSubtract:
            value = a - b;
            break;
        case eocMultiply:
            value = a * b;
            break;
        case eocDivide:
            // A zero divisor gives NULL even when the left side is infinite or NaN, because it is
            // tested before any division.
            if (b == 0) return out.SetNull();
            value = a / b;
            break;
        default:
            return;
    }
    // Infinities and NaNs that come in go out; only the operation itself may not make one.
    if (std::isfinite(a) && std::isfinite(b)) return out.PutFloat(value);
    out.Put(double(value));
}

// Integer results wrap in 32 bits, largeint results in 64: unsigned arithmetic, which
// converts back modulo 2^n.
template <class U>
void EvaluateWrapping(ExpOperatorCode code, const TOperandValue& l, const TOperandValue& r,
                      TResultWriter& out) noexcept {
    // The signed value is widened to 64 bits and then cut to U, which keeps its two's complement
    // bits. In 32 bits, 2147483647 + 1 is stored as 0x80000000 and reads back as -2147483648.
    const U a = U(uint64_t(WholeOf(l))), b = U(uint64_t(WholeOf(r)));
    switch (code) {
        case eocAdd:
            return out.Put(U(a + b));
        case eocSubtract:
            return out.Put(U(a - b));
        case eocMultiply:
            return out.Put(U(a * b));
        default:
            return;
    }
}

// The stored milliseconds of a timestamp as day and time of day, rounded to a whole
// millisecond first. Any whole value splits: the day may fall outside the calendar.
void SplitMSecs(double msecs, int64_t& day, int64_t& msOfDay) {
    int64_t whole;
    if (!TryRoundToInt64(msecs, whole)) RaiseFloatOverflow();
    day = whole / kMSecsPerDay;
    msOfDay = whole % kMSecsPerDay;
    // C++ division truncates toward zero, so moments before day 0 need a step down to keep the
    // time of day within 0 to 86399999: -1 ms becomes day -1 with 86399999 ms.
    if (msOfDay < 0) {
        msOfDay += kMSecsPerDay;
        --day;
    }
}

// Dates, times and timestamps with a whole number n of days or milliseconds; n contributes
// its low 32 bits.
bool EvaluateCalendar(ExpOperatorCode code, const TOperandValue& l, const TOperandValue& r,
                      TResultWriter& out) {
    // Returns true once a value has been written. False means that no calendar rule fits and
    // nothing was written, so the caller can go on to plain arithmetic.
    const bool add = code == eocAdd;
    if (!add && code != eocSubtract) return false;
    const TOperandValue* moment = &l;
    const TOperandValue* count = &r;
    // Only addition may have its operands exchanged; n - date keeps the number as the moment and
    // is turned down by the type test below.
    if (add && IsWhole(l.Type)) std::swap(moment, count);  // n + date
    const uint8_t type = moment->Type;
    if (type != ftDate && type != ftTime && type != ftTimeStamp) return false;

    if (IsWhole(count->Type)) {
        const auto n = uint32_t(uint64_t(WholeOf(*count)));
        if (type == ftTimeStamp) {
            int64_t day, msOfDay;
            SplitMSecs(Load<double>(*moment), day, msOfDay);
            // The low 32 bits are read as signed, so adding -1 goes one day back. Only the day
            // moves: day 10 at 06:00 plus 2 is day 12 at 06:00.
            const int64_t moved = add ? day + int32_t(n) : day - int32_t(n);
            out.PutFloat(DayMSecs(moved) + Extended(msOfDay));
            return true;
        }
        const auto v = uint32_t(uint64_t(WholeOf(*moment)));
        // 23:00 plus two hours is 82800000 + 7200000 = 90000000, kept as it is. Unsigned
        // arithmetic makes a negative count work through wrapping.
        out.Put(add ? uint32_t(v + n) : uint32_t(v - n));  // times are not wrapped at midnight
        return true;
    }
    if (add) return false;
    // Only subtraction gets this far, so the operands were not exchanged and l is still the
    // moment.
    if (type == ftTimeStamp) {
        const double msecs = Load<double>(l);
        if (r.Type == ftTimeStamp) {
            // The difference of two timestamps is in milliseconds and keeps any fraction, as
            // neither side goes through SplitMSecs.
            out.PutFloat(Extended(msecs) - Extended(Load<double>(r)));
            return true;
        }
        int64_t day, msOfDay;
        SplitMSecs(msecs, day, msOfDay);
        // Against a date the time of day is ignored and days are subtracted; against a time the
        // day is ignored and milliseconds are subtracted.
        const int64_t part = r.Type == ftDate ? day : msOfDay;
        out.Put(uint32_t(uint64_t(part) - uint64_t(WholeOf(r))));
        return true;
    }
    if (r.Type != type) return false;
    // Date - date in days, time - time in milliseconds.
    out.Put(uint32_t(uint64_t(WholeOf(l)) - uint64_t(WholeOf(r))));
    return true;
}

void EvaluateArithmetic(ExpOperatorCode code, const TOperandValue& l, const TOperandValue& r,
                        uint8_t resultType, TResultWriter& out) {
    // NULL is settled first, since the paths below read the value bytes without looking at the
    // flag.
    if (IsNullValue(l) || IsNullValue(r)) return out.SetNull();
    if (EvaluateCalendar(code, l, r, out)) return;
    // Also catches calendar pairs that were turned down above, such as date + date: they end here
    // with the zero already in the result.
    if (!IsNumeric(l.Type) || !IsNumeric(r.Type)) return;
    switch (resultType) {
        case ftInteger:
            return EvaluateWrapping<uint32_t>(code, l, r, out);
        case ftLargeInt:
            return EvaluateWrapping<uint64_t>(code, l, r, out);
        case ftFloat:
            return EvaluateFloat(code, l, r, out);
        case ftBCD:
            return EvaluateBcd(code, l, r, out);
        default:
            return;
    }
}

}  // namespace

void EvaluateUnaryValue(ExpOperatorCode code, const TOperandValue& operand, TResultValue& result) {
    // Clears the result before the operand is read, so the two must not share their bytes.
    TResultWriter out(result);
    const bool isNull = IsNullValue(operand);
    switch (code) {
        case eocNot:
            // A NULL counts as FALSE, so NOT of a NULL is TRUE.
            return out.PutBoolean(isNull || Load<uint16_t>(operand) == 0);
        case eocIsNull:
            return out.PutBoolean(isNull);
        case eocIsNotNull:
            return out.PutBoolean(!isNull);
        case eocNegate:
        case eocUnaryPlus:
            break;
        default:
            RaiseUnknownOperator(code);
    }
    if (isNull) return out.SetNull();
    const bool negate = code == eocNegate;
    switch (operand.Type) {
        case ftSmallInt:
        case ftWord: {
            // Negation in unsigned arithmetic wraps instead of overflowing: -32768 stays -32768.
            // Only the operand's own width is written, here two bytes, so the result is expected
            // to have a type of that width.
            const auto v = Load<uint16_t>(operand);
            return out.Put(negate ? uint16_t(0 - v) : v);
        }
        case ftInteger:
        case ftDate:
        case ftTime: {
            const auto v = Load<uint32_t>(operand);
            return out.Put(negate ? uint32_t(0 - v) : v);
        }
        case ftLargeInt: {
            const auto v = Load<uint64_t>(operand);
            return out.Put(negate ? uint64_t(0 - v) : v);
        }
        case ftFloat:
        case ftTimeStamp: {
            const auto v = Load<double>(operand);
            // Put is used rather than PutFloat because a sign change cannot overflow, and an
            // infinity or NaN in the field passes through.
            return out.Put(negate ? -v : v);
        }
        case ftBCD: {
            // Held in 128 bits so that the lowest 64-bit amount can be negated; PutAmount then
            // raises, as its positive counterpart is out of range.
            const Int128 amount = AmountOf(operand);
            return out.PutAmount(negate ? -amount : amount, operand.Scale);
        }
        default:
            return;
    }
}

void EvaluateBinaryValues(ExpOperatorCode code, const TOperandValue& left,
                          const TOperandValue& right, EngineLocale locale, TResultValue& result) {
    TResultWriter out(result);
    const bool lNull = IsNullValue(left), rNull = IsNullValue(right);
    switch (code) {
        case eocEqual:
        case eocNotEqual:
            // Two NULLs are equal, and a NULL differs from any value: with one NULL, = compares
            // false with true and gives FALSE, while <> compares false with false and gives TRUE.
            if (lNull || rNull) return out.PutBoolean((lNull && rNull) == (code == eocEqual));
            return out.PutBoolean(Decide(code, CompareNonNull(code, left, right, locale)));
        case eocGreater:
        case eocLess:
        case eocGreaterOrEqual:
        case eocLessOrEqual:
            // Tested ahead of the text rule, so the NULL literal on the right gives FALSE even for
            // a text, where a NULL text field would be read as empty.
            if (right.Type == ftNone) return out.PutBoolean(false);
            if (IsText(left)) {
                // A NULL text is the empty text here.
                if (!IsText(right)) return out.PutBoolean(false);
                return out.PutBoolean(Decide(code, CompareTexts(locale, left, right, 0, false)));
            }
            if (lNull != rNull) return out.PutBoolean(false);
            // Two NULLs compare their zero values: equal.
            return out.PutBoolean(
                Decide(code, lNull ? 0 : CompareNonNull(code, left, right, locale)));
        case eocAnd:
        case eocOr: {
            // The flag is checked along with the bytes, so a NULL is FALSE here: NULL OR TRUE is
            // TRUE, NULL AND TRUE is FALSE.
            const bool l = !lNull && Load<uint16_t>(left) != 0;
            const bool r = !rNull && Load<uint16_t>(right) != 0;
            return out.PutBoolean(code == eocAnd ? l && r : l || r);
        }
        case eocAdd:
            // Concatenation is chosen by the left operand alone. A NULL text field on either side
            // joins as the empty text, so 'a' + NULL field is 'a', while the NULL literal on the
            // left goes on to arithmetic and gives NULL.
            if (left.Type == ftString || left.Type == ftBlob) {
                // With the NULL literal there is no result type and so no value.
                if (right.Type == ftNone) return out.SetNull();
                return out.PutText(TextOf(left), TextOf(right));
            }
            [[fallthrough]];
        case eocSubtract:
        case eocMultiply:
        case eocDivide:
            return EvaluateArithmetic(code, left, right, result.Type, out);
        default:
            RaiseUnknownOperator(code);
    }
}

void EvaluatePrefixValues(ExpOperatorCode code, int32_t prefixLength, bool caseInsensitive,
                          const TOperandValue& left, const TOperandValue& right,
                          EngineLocale locale, TResultValue& result) {
    // Delegated before a writer is built here, as EvaluateBinaryValues makes its own.
    if ((code != eocEqual && code != eocNotEqual) || !IsText(left))
        return EvaluateBinaryValues(code, left, right, locale, result);
    TResultWriter out(result);
    const bool lNull = IsNullValue(left), rNull = IsNullValue(right);
    bool equal;
    if (lNull || rNull) {
        equal = lNull && rNull;
    } else if (!IsText(right)) {
        equal = false;
    } else {
        // Only the low 16 bits count: 65539 compares 3 characters, and 65536 becomes 0, which
        // compares the whole texts.
        const auto length = uint16_t(uint32_t(prefixLength));
        equal = CompareTexts(locale, left, right, length, caseInsensitive) == 0;
    }
    // Equality is worked out once and turned round for <>, so a text and a non-text value give
    // TRUE for <>.
    out.PutBoolean(equal == (code == eocEqual));
}

// The span points into the node and covers its full capacity, while Size is the length of the
// data; readers therefore take the smaller of the two. The node must outlive the view.
TOperandValue OperandValueOf(const TExpToken& node) noexcept {
    return {std::span<const uint8_t>(node.Value(), size_t(node.ValueCapacity())),
            node.DataSize,
            node.DataType,
            node.SubType,
            node.Scale,
            node.IsNull != 0};
}

namespace {

TResultValue ResultValueOf(TExpToken& node) noexcept {
    // Cleared on the node as well as in the view: if the evaluation raises, the copy back is
    // skipped, and a NULL flag from an earlier evaluation would otherwise remain.
    node.IsNull = 0;
    return {std::span<uint8_t>(node.Value(), size_t(node.ValueCapacity())), node.DataSize,
            node.DataType, node.Scale, false};
}

}  // namespace

void EvaluateUnaryOperator(ExpOperatorCode code, const TExpToken& operand, TExpToken& result) {
    // The result must be a different node from the operand, as its NULL flag is cleared here,
    // before the operand is viewed, and its value is zeroed before the operand is read.
    TResultValue value = ResultValueOf(result);
    EvaluateUnaryValue(code, OperandValueOf(operand), value);
    result.IsNull = value.IsNull;
}

void EvaluateBinaryOperator(ExpOperatorCode code, const TExpToken& left, const TExpToken& right,
                            EngineLocale locale, TExpToken& result) {
    TResultValue value = ResultValueOf(result);
    EvaluateBinaryValues(code, OperandValueOf(left), OperandValueOf(right), locale, value);
    // The evaluation sets NULL in the view only, so without this line a division by zero would
    // look like an ordinary 0.
    result.IsNull = value.IsNull;
}

void EvaluatePrefixComparison(ExpOperatorCode code, int32_t prefixLength, bool caseInsensitive,
                              const TExpToken& left, const TExpToken& right, EngineLocale locale,
                              TExpToken& result) {
    TResultValue value = ResultValueOf(result);
    EvaluatePrefixValues(code, prefixLength, caseInsensitive, OperandValueOf(left),
                         OperandValueOf(right), locale, value);
    result.IsNull = value.IsNull;
}

}  // namespace ostrim
