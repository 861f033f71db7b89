#include "date_utils.h"

#include <cmath>

namespace ostrim {
namespace {

// Day number of any proleptic Gregorian date, year 0 and 10000 included (the ISO week
// needs the neighbours of the first and last year). Days since 1970-01-01 by the
// era-based method, moved to the engine's origin.
constexpr int64_t kUnixEpochDayNumber = 719163;

constexpr int64_t CivilToDayNumber(int64_t y, int64_t m, int64_t d) noexcept {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + kUnixEpochDayNumber;
}

constexpr void DayNumberToCivil(int64_t dayNumber, int& year, int& month, int& day) noexcept {
    const int64_t z = dayNumber - kUnixEpochDayNumber + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = int(yoe + era * 400 + (month <= 2));
}

static_assert(CivilToDayNumber(1, 1, 1) == 1);
static_assert(CivilToDayNumber(1899, 12, 30) == kDateDelta);
static_assert(CivilToDayNumber(9999, 12, 31) == kMaxDayNumber);

// The day number a calendar function works on: the date part, or 30 December 1899 for a
// value that is no date at all.
int32_t DayNumberOf(TDateTime value) noexcept {
    TTimeStamp ts;
    return TryDateTimeToTimeStamp(value, ts) ? ts.Date : kDateDelta;
}

// Monday = 1 .. Sunday = 7; day 1 (0001-01-01) was a Monday.
constexpr int IsoWeekday(int64_t dayNumber) noexcept {
    const int64_t r = (dayNumber - 1) % 7;
    return int(r < 0 ? r + 7 : r) + 1;
}

int64_t IsoYearStartDay(int64_t year) noexcept {
    const int64_t jan1 = CivilToDayNumber(year, 1, 1);
    const int64_t monday = jan1 + (8 - IsoWeekday(jan1)) % 7;
    return monday <= jan1 + 3 ? monday : monday - 7;
}

}  // namespace

int DaysInMonth(int year, int month) noexcept {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, int32_t& dayNumber) noexcept {
    if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
    dayNumber = int32_t(CivilToDayNumber(year, month, day));
    return true;
}

void DecodeDate(int32_t dayNumber, int& year, int& month, int& day) noexcept {
    DayNumberToCivil(dayNumber, year, month, day);
}

bool TryEncodeTime(int hour, int minute, int second, int msec, int32_t& msOfDay) noexcept {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999)
        return false;
    msOfDay = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
    return true;
}

void DecodeTime(int32_t msOfDay, int& hour, int& minute, int& second, int& msec) noexcept {
    msec = msOfDay % 1000;
    msOfDay /= 1000;
    second = msOfDay % 60;
    msOfDay /= 60;
    minute = msOfDay % 60;
    hour = msOfDay / 60;
}

bool TryDateTimeToTimeStamp(TDateTime value, TTimeStamp& out) noexcept {
    constexpr double kLow = double(kMinDayNumber - kDateDelta) - 1;
    constexpr double kHigh = double(kMaxDayNumber - kDateDelta) + 1;
    if (!(value > kLow && value < kHigh)) return false;  // NaN fails here too
    const double whole = std::trunc(value);
    int64_t date = int64_t(whole) + kDateDelta;
    int64_t time = std::llround(std::fabs(value - whole) * kMSecsPerDay);
    if (time >= kMSecsPerDay) {  // rounding reached the next midnight
        time -= kMSecsPerDay;
        ++date;
    }
    if (date < kMinDayNumber || date > kMaxDayNumber) return false;
    out = {int32_t(time), int32_t(date)};
    return true;
}

TDateTime TimeStampToDateTime(TTimeStamp ts) noexcept {
    const double days = double(ts.Date - kDateDelta);
    const double fraction = double(ts.Time) / kMSecsPerDay;
    return days < 0 ? days - fraction : days + fraction;
}

bool TryMSecsToTimeStamp(double msecs, TTimeStamp& out) noexcept {
    constexpr double kHigh = double(int64_t(kMaxDayNumber + 1) * kMSecsPerDay);
    if (!(msecs >= 0 && msecs < kHigh) || msecs != std::trunc(msecs)) return false;
    const int64_t ms = int64_t(msecs);
    out = {int32_t(ms % kMSecsPerDay), int32_t(ms / kMSecsPerDay)};
    return out.Date >= kMinDayNumber;
}

int DayOfWeek(TDateTime value) noexcept {
    return IsoWeekday(DayNumberOf(value)) % 7 + 1;
}

int IsoDayOfWeek(TDateTime value) noexcept {
    return IsoWeekday(DayNumberOf(value));
}

int DayOfYear(TDateTime value) noexcept {
    const int32_t d = DayNumberOf(value);
    int year, month, day;
    DayNumberToCivil(d, year, month, day);
    return int(d - CivilToDayNumber(year, 1, 1) + 1);
}

TDateTime IsoYearStart(int year) noexcept {
    return double(IsoYearStartDay(year) - kDateDelta);
}

int IsoWeekOfYear(TDateTime value) noexcept {
    // Compared on whole days: the date-time of a day before 1899 with a time of day is
    // below that day's midnight, so comparing the raw value would pick the wrong year.
    const int32_t d = DayNumberOf(value);
    int year, month, day;
    DayNumberToCivil(d, year, month, day);
    int64_t start = IsoYearStartDay(year + 1);
    if (d < start) start = IsoYearStartDay(year);
    if (d < start) start = IsoYearStartDay(year - 1);
    const int64_t k = d - start + 1;
    return int((k + 6) / 7);
}

}  // namespace ostrim
