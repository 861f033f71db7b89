// The engine's one text form for dates, times, timestamps, booleans and numbers: the same
// on every machine whatever its regional settings (year-month-day, 24-hour times, "True"
// and "False", "." as the decimal point). Used for field defaults and limits, literals in
// filters and SQL, and conversions between field types.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bcd.h"
#include "date_utils.h"

namespace ostrim {

// A text that does not read as the value asked for, raised by the parsers below and
// caught by callers that turn literals into values; callers that only test a literal use
// the Try forms instead.
class EConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raises EConvertError with the first "%s" of format replaced by argument.
[[noreturn]] void RaiseConvertError(std::string_view format, std::string_view argument);

// Writing. yyyy-mm-dd; hh:mm, then ":ss" when the seconds or the milliseconds are not 0,
// then "." and the milliseconds as a plain count (5 ms is ".5") when they are not 0.
// Date-time values outside years 1 to 9999 raise EConvertError.
std::string DateToCanonicalText(TDateTime value);
std::string TimeToCanonicalText(TDateTime value);
std::string DateTimeToCanonicalText(TDateTime value);
// The same from the stored forms.
std::string DayNumberToCanonicalText(int32_t dayNumber);
std::string MSecsOfDayToCanonicalText(int32_t msOfDay);
std::string TimeStampToCanonicalText(TTimeStamp ts);

// Reading. Date: year "-" month "-" day. Time: h ":" m [":" s ["." ms]] with the
// milliseconds a plain count, and "AM" or "PM" anywhere in any case. Timestamp: date, one
// blank, time; or a time alone (the text holds ":") on 30 December 1899; or a date alone.
bool TryCanonicalTextToDate(std::string_view text, int32_t& dayNumber) noexcept;
bool TryCanonicalTextToTime(std::string_view text, int32_t& msOfDay) noexcept;
bool TryCanonicalTextToTimeStamp(std::string_view text, TTimeStamp& ts) noexcept;
TDateTime CanonicalTextToDate(std::string_view text);
TDateTime CanonicalTextToTime(std::string_view text);
TDateTime CanonicalTextToDateTime(std::string_view text);

std::string_view BooleanToCanonicalText(bool value) noexcept;
bool TryCanonicalTextToBoolean(std::string_view text, bool& value) noexcept;
bool CanonicalTextToBoolean(std::string_view text);

// General format: up to 15 significant digits, plain notation while the decimal exponent
// is below 15 and the magnitude at least 1E-5, else d.dddE[-]x; "INF", "-INF", "NAN".
std::string FloatToCanonicalText(long double value);
// Blanks around, an optional sign, digits with an optional "." and exponent. A comma is
// never a decimal separator.
bool TryCanonicalTextToFloat(std::string_view text, long double& value) noexcept;
long double CanonicalTextToFloat(std::string_view text);
// The number rounded to four places (to nearest, ties to even) as currency; a value
// outside the currency range does not read.
bool TryCanonicalTextToCurrency(std::string_view text, Currency& value) noexcept;
Currency CanonicalTextToCurrency(std::string_view text);

// Reads the zero-terminated text in buffer and writes the stored form of a date, time or
// timestamp over it. Other types are left alone (true). Invalid text stores 30 December
// 1899 at midnight and gives false; so does a buffer too small for the stored form, which
// is then left untouched. Never raises.
bool CanonicalTextToFieldValue(std::span<char> buffer, uint8_t fieldType) noexcept;

// The system version as currency, major and minor read as one decimal number (6.1 for
// kernel 6.1), and the platform id: 2, the NT family, whose case conversion maps in place.
Currency GetOSVersion();
int GetOSPlatform() noexcept;

// Whether a text is a valid literal of a field type: integers by the run time's integer
// reading (within the type's range), the others by the canonical-text readers.
bool IsWordLiteral(std::string_view text) noexcept;
bool IsIntegerLiteral(std::string_view text) noexcept;
bool IsSmallIntLiteral(std::string_view text) noexcept;
bool IsLargeIntLiteral(std::string_view text) noexcept;
bool IsBooleanLiteral(std::string_view text) noexcept;
bool IsFloatLiteral(std::string_view text) noexcept;
bool IsCurrencyLiteral(std::string_view text) noexcept;
bool IsDateLiteral(std::string_view text) noexcept;
bool IsDateTimeLiteral(std::string_view text) noexcept;
bool IsTimeLiteral(std::string_view text) noexcept;

}  // namespace ostrim
