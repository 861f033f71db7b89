// Calendar arithmetic on the engine's date and time forms.
//
// Stored forms: a date is a day number (1 January 0001 = day 1), a time the milliseconds
// since midnight, a timestamp day number x 86400000 + milliseconds. In memory a date-time
// is a double of days since 30 December 1899 whose fraction is the time of day; before
// that day the value is negative and the time is its absolute fraction, so
// 29 December 1899 06:00 is -1.25. Every computation here goes through whole days and
// milliseconds and touches the double only at the edges, which keeps dates before 1899
// exact.
#pragma once

#include <cstdint>

namespace ostrim {

using TDateTime = double;

inline constexpr int32_t kDateDelta = 693594;  // day number of 30 December 1899
inline constexpr int32_t kMSecsPerDay = 86400000;
inline constexpr int32_t kMinDayNumber = 1;        // 0001-01-01
inline constexpr int32_t kMaxDayNumber = 3652059;  // 9999-12-31

// A date-time split into its day number and the milliseconds of that day.
struct TTimeStamp {
    int32_t Time = 0;
    int32_t Date = 0;
    friend bool operator==(const TTimeStamp&, const TTimeStamp&) = default;
};

constexpr bool IsLeapYear(int year) noexcept {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}
int DaysInMonth(int year, int month) noexcept;

// Years 1 to 9999 of the proleptic Gregorian calendar.
bool TryEncodeDate(int year, int month, int day, int32_t& dayNumber) noexcept;
void DecodeDate(int32_t dayNumber, int& year, int& month, int& day) noexcept;
bool TryEncodeTime(int hour, int minute, int second, int msec, int32_t& msOfDay) noexcept;
void DecodeTime(int32_t msOfDay, int& hour, int& minute, int& second, int& msec) noexcept;

// False for NaN, infinities and values outside years 1 to 9999. Rounding the time to the
// millisecond may carry into the next day.
bool TryDateTimeToTimeStamp(TDateTime value, TTimeStamp& out) noexcept;
TDateTime TimeStampToDateTime(TTimeStamp ts) noexcept;

// The stored timestamp form and back; the stored value is a whole number of milliseconds.
constexpr double TimeStampToMSecs(TTimeStamp ts) noexcept {
    return double(int64_t(ts.Date) * kMSecsPerDay + ts.Time);
}
bool TryMSecsToTimeStamp(double msecs, TTimeStamp& out) noexcept;

constexpr TDateTime DayNumberToDateTime(int32_t dayNumber) noexcept {
    return double(dayNumber - kDateDelta);
}

// The calendar of EXTRACT. Arguments are date-time values; an out-of-range value counts
// as 30 December 1899.
int DayOfWeek(TDateTime value) noexcept;      // 1 = Sunday .. 7 = Saturday
int IsoDayOfWeek(TDateTime value) noexcept;   // 1 = Monday .. 7 = Sunday
int DayOfYear(TDateTime value) noexcept;      // 1 = 1 January
TDateTime IsoYearStart(int year) noexcept;    // the Monday that begins week 1
int IsoWeekOfYear(TDateTime value) noexcept;  // 1 .. 53

}  // namespace ostrim
