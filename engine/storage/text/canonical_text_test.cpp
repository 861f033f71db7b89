/*
 * Checks the canonical text functions against tables of texts and values, with good and bad input,
 * and checks the messages of the raising forms. Expected days and times are built from numbers by
 * Day and Ms, not by the text readers under test. ExpectRoundTrips writes values and reads them
 * back, and three tests run it: under the default locale, under a C++ locale with a decimal comma
 * and under a system locale with one. The last two change process-wide state and must put the old
 * locale back before they end.
 */
#include "canonical_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <string>

#include "field_types.h"
#include "numeric_utils.h"

namespace ostrim {
namespace {

// A date that TryEncodeDate refuses is reported as a failure here, so a typing error in a table
// does not pass unnoticed as day 0.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    EXPECT_TRUE(TryEncodeDate(y, m, d, n));
    return n;
}

// Does no range check. Ms(9, 5, 7, 250) is 32707 seconds and 250 ms, so 32707250.
int32_t Ms(int h, int m, int s, int ms) {
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// Covers both ends of the day range and a year that needs padding, then each length a time can
// take: minutes, seconds, milliseconds.
TEST(CanonicalText, WritesDatesAndTimes) {
    EXPECT_EQ(DayNumberToCanonicalText(Day(2004, 3, 5)), "2004-03-05");
    EXPECT_EQ(DayNumberToCanonicalText(Day(12, 1, 9)), "0012-01-09");
    EXPECT_EQ(DayNumberToCanonicalText(1), "0001-01-01");
    EXPECT_EQ(DayNumberToCanonicalText(kMaxDayNumber), "9999-12-31");

    struct Case {
        int32_t Ms;
        const char* Text;
    } times[] = {
        {Ms(9, 5, 0, 0), "09:05"},
        {Ms(9, 5, 0, 250), "09:05:00.250"},  // the seconds are written to keep the 250 ms
        {Ms(9, 5, 7, 0), "09:05:07"},
        {Ms(9, 5, 7, 250), "09:05:07.250"},
        {Ms(9, 5, 7, 5), "09:05:07.5"},  // a plain count of milliseconds
        {Ms(9, 5, 7, 50), "09:05:07.50"},
        {Ms(0, 0, 0, 0), "00:00"},
        {Ms(0, 0, 0, 1), "00:00:00.1"},
        {Ms(23, 59, 59, 999), "23:59:59.999"},
    };
    for (const auto& c : times) EXPECT_EQ(MSecsOfDayToCanonicalText(c.Ms), c.Text);

    // The whole part of 38051.75 is the day and 0.75 x 24 gives 18 hours; the date form drops the
    // second and the time form the first.
    EXPECT_EQ(DateToCanonicalText(38051.75), "2004-03-05");
    EXPECT_EQ(TimeToCanonicalText(38051.75), "18:00");
    EXPECT_EQ(DateTimeToCanonicalText(38051.75), "2004-03-05 18:00");
    // Below zero the fraction still counts forward from midnight: -1.25 is day -1, 29 December,
    // plus a quarter of a day, not 28 December 18:00.
    EXPECT_EQ(DateTimeToCanonicalText(-1.25), "1899-12-29 06:00");
    EXPECT_EQ(DateTimeToCanonicalText(0), "1899-12-30 00:00");
    // Neither value can be split into a day and a time, so the raise comes before any text is
    // made.
    EXPECT_THROW(DateToCanonicalText(std::nan("")), EConvertError);
    EXPECT_THROW(DateTimeToCanonicalText(1e12), EConvertError);
}

// 0 can mark a bad date because day numbers start at 1. The rows take parts without padding and a
// leap day in 2000, and refuse the one in 1900, years outside 1 to 9999, other separators, missing
// parts and hexadecimal.
TEST(CanonicalText, ReadsDates) {
    struct Case {
        const char* Text;
        int32_t Day;  // 0: not a valid date
    } cases[] = {
        {"2004-03-05", Day(2004, 3, 5)},
        {"2004-2-3", Day(2004, 2, 3)},
        {"0012-01-09", Day(12, 1, 9)},
        {"12-1-9", Day(12, 1, 9)},
        {"2000-02-29", Day(2000, 2, 29)},
        {"2004-02-30", 0},
        {"1900-02-29", 0},
        {"0000-01-01", 0},
        {"10000-01-01", 0},
        {"2004-03", 0},
        {"2004/03/05", 0},
        {"2004-03-05x", 0},
        {"2004-$3-05", 0},
        {"", 0},
        {"-2004-03-05", 0},
        {"2004-03-", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // No row expects -7, so a reader that gives true without setting day is caught.
        int32_t day = -7;
        EXPECT_EQ(TryCanonicalTextToDate(c.Text, day), c.Day != 0);
        if (c.Day) {
            EXPECT_EQ(day, c.Day);
        }
    }
    EXPECT_EQ(CanonicalTextToDate("2004-03-05"), 38051.0);
    // FAIL ends the test if nothing was raised. A try block is used instead of EXPECT_THROW
    // because the message is compared as well.
    try {
        CanonicalTextToDate("2004-02-30");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'2004-02-30' is not a valid date");
    }
}

// The mark for a bad time is -1, since 0 is midnight. "09:05.250" fails because a point is looked
// for only after a second colon, so the minutes would be "05.250"; "13:00 PM" fails because it
// becomes hour 25.
TEST(CanonicalText, ReadsTimes) {
    struct Case {
        const char* Text;
        int32_t Ms;  // -1: not a valid time
    } cases[] = {
        {"12:30 AM", Ms(0, 30, 0, 0)},
        {"12:30 PM", Ms(12, 30, 0, 0)},
        {"1:15 pm", Ms(13, 15, 0, 0)},
        {"am 1:15", Ms(1, 15, 0, 0)},
        {"1:15AM", Ms(1, 15, 0, 0)},
        {"9:5", Ms(9, 5, 0, 0)},
        {"09:05:07", Ms(9, 5, 7, 0)},
        {"09:05:07.250", Ms(9, 5, 7, 250)},
        {"09:05:07.5", Ms(9, 5, 7, 5)},  // a plain count
        {"09:05:00.250", Ms(9, 5, 0, 250)},
        {"  09:05  ", Ms(9, 5, 0, 0)},
        {"23:59:59.999", Ms(23, 59, 59, 999)},
        {"24:00", -1},
        {"13:00 PM", -1},
        {"09:60", -1},
        {"09:05:60", -1},
        {"09:05:07.1000", -1},
        {"0905", -1},
        {"09:05:", -1},
        {"09:05:07.", -1},
        {"09:05.250", -1},
        {"-1:00", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        int32_t ms = -7;
        EXPECT_EQ(TryCanonicalTextToTime(c.Text, ms), c.Ms >= 0);
        if (c.Ms >= 0) {
            EXPECT_EQ(ms, c.Ms);
        }
    }
    EXPECT_EQ(CanonicalTextToTime("18:00"), 0.75);
    EXPECT_THROW(CanonicalTextToTime("24:00"), EConvertError);
    int32_t ms;
    // Leading zeros do not change a number, so this text would read as 1:00 if it fitted; only the
    // length limit, which protects the fixed buffer of the reader, makes it fail.
    EXPECT_FALSE(
        TryCanonicalTextToTime(std::string(300, '0') + "1:00", ms));  // no time is that long
}

// The form written before seconds were kept with milliseconds: still read, with the value
// that form held.
std::string OldTimeText(int32_t ms) {
    // Milliseconds appear only when the seconds are not 0, so 09:05:00.250 comes out as "09:05"
    // and loses its 250 ms.
    int h, m, s, msec;
    DecodeTime(ms, h, m, s, msec);
    char buf[32];
    if (s == 0) {
        std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
    } else if (msec == 0) {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
    } else {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%d", h, m, s, msec);
    }
    return buf;
}

TEST(CanonicalText, OldTimeTextStillReads) {
    for (int32_t ms :
         {Ms(9, 5, 0, 250), Ms(9, 5, 7, 250), Ms(9, 5, 7, 5), Ms(0, 0, 0, 0), Ms(23, 59, 59, 1)}) {
        int32_t back;
        ASSERT_TRUE(TryCanonicalTextToTime(OldTimeText(ms), back)) << OldTimeText(ms);
        // ms % 60000 is the part within the minute; below 1000 the seconds are 0. 32700250 leaves
        // 250, so 32700000 is expected back, while 32707250 leaves 7250 and is expected unchanged.
        const int32_t held = ms % 60000 < 1000 ? ms - ms % 1000 : ms;  // "09:05" held no ms
        EXPECT_EQ(back, held) << OldTimeText(ms);
    }
}

// Each row gives the split form, time first, and the date-time made from it, so an error can be
// traced to the reading or to the conversion.
TEST(CanonicalText, ReadsTimeStampsInWholeDaysAndMilliseconds) {
    struct Case {
        const char* Text;
        TTimeStamp Ts;
        TDateTime Value;
    } cases[] = {
        {"2004-03-05 14:00", {Ms(14, 0, 0, 0), Day(2004, 3, 5)}, 38051.0 + 14.0 / 24},
        {"14:00", {Ms(14, 0, 0, 0), kDateDelta}, 14.0 / 24},
        {"2004-03-05", {0, Day(2004, 3, 5)}, 38051.0},
        // Before 30 December 1899 the date-time is the date minus the time fraction: a sum
        // of day fractions would make this -0.75, 30 December 18:00.
        {"1899-12-29 06:00", {Ms(6, 0, 0, 0), 693593}, -1.25},
        {"0001-01-01 12:00", {Ms(12, 0, 0, 0), 1}, -693593.5},
        {"2004-03-05 09:05:00.250",
         {Ms(9, 5, 0, 250), Day(2004, 3, 5)},
         38051.0 + Ms(9, 5, 0, 250) / 86400000.0},
        {"2004-03-05 1:15 pm", {Ms(13, 15, 0, 0), Day(2004, 3, 5)}, 38051.0 + 13.25 / 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TTimeStamp ts;
        ASSERT_TRUE(TryCanonicalTextToTimeStamp(c.Text, ts));
        EXPECT_EQ(ts, c.Ts);
        EXPECT_EQ(CanonicalTextToDateTime(c.Text), c.Value);
    }
    TTimeStamp ts;
    // In order: hour out of range, no such day, an empty date before the blank, no colon and so
    // read as a date, and a time without digits.
    for (const char* bad : {"2004-03-05 25:00", "2004-02-30 10:00", " 14:00", "14", "x:y"})
        EXPECT_FALSE(TryCanonicalTextToTimeStamp(bad, ts)) << bad;
    try {
        CanonicalTextToDateTime("2004-03-05 25:00");
        FAIL();
    } catch (const EConvertError& e) {
        // The whole text is quoted although only its time part is bad.
        EXPECT_STREQ(e.what(), "'2004-03-05 25:00' is not a valid date and time");
    }
}

// Any mix of capitals reads, but blanks, digits and cut words do not.
TEST(CanonicalText, Booleans) {
    EXPECT_EQ(BooleanToCanonicalText(true), "True");
    EXPECT_EQ(BooleanToCanonicalText(false), "False");
    for (const char* t : {"true", "TRUE", "True", "tRUE"}) EXPECT_TRUE(CanonicalTextToBoolean(t));
    EXPECT_FALSE(CanonicalTextToBoolean("fAlSe"));
    bool b;
    for (const char* bad : {"1", "0", "yes", " TRUE", "TRUE ", "", "TRU"})
        EXPECT_FALSE(TryCanonicalTextToBoolean(bad, b)) << bad;
    try {
        CanonicalTextToBoolean("1");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'1' is not a valid boolean");
    }
}

// The rows sit at the edges of the two notations: exponent 14 is plain and 15 is not, -5 is plain
// and -6 is not. 999999999999999.9 crosses over by rounding. 1e-4000L needs a long double with a
// wider range than double.
TEST(CanonicalText, WritesFloatsInGeneralFormat) {
    struct Case {
        long double Value;
        const char* Text;
    } cases[] = {
        {1.5L, "1.5"},
        {-1.5L, "-1.5"},
        {0, "0"},
        {-0.0L, "0"},
        {100, "100"},
        {0.1, "0.1"},  // the double nearest 0.1, at 15 digits
        {1.0L / 3, "0.333333333333333"},
        {2.0L / 3, "0.666666666666667"},
        {1e14L, "100000000000000"},
        {123456789012345.0L, "123456789012345"},
        {1e15L, "1E15"},
        {1234567890123456.0L, "1.23456789012346E15"},
        {999999999999999.9L, "1E15"},
        {0.00001L, "0.00001"},
        {0.000012345L, "0.000012345"},
        {0.000001L, "1E-6"},
        {-1.23e-7L, "-1.23E-7"},
        {1e100L, "1E100"},
        {1.7976931348623157e308L, "1.79769313486232E308"},
        {1e-4000L, "1E-4000"},
        {std::numeric_limits<long double>::infinity(), "INF"},
        {-std::numeric_limits<long double>::infinity(), "-INF"},
        {std::numeric_limits<long double>::quiet_NaN(), "NAN"},
    };
    for (const auto& c : cases) EXPECT_EQ(FloatToCanonicalText(c.Value), c.Text);
}

// A digit is needed on one side of the point, so "1." and "-.5" read and "." does not. "1e99999"
// is well formed but too large. "infinity" is refused although from_chars would know it.
TEST(CanonicalText, ReadsFloatsWithAPointOnly) {
    struct Case {
        const char* Text;
        bool Valid;
        long double Value;
    } cases[] = {
        {"1.5", true, 1.5L},   {" 1.5 ", true, 1.5L},  {"+1.5", true, 1.5L},
        {"-.5", true, -0.5L},  {"1.", true, 1},        {"1e3", true, 1000},
        {"1E-3", true, 1e-3L}, {"1,5", false, 0},      {"1.5.2", false, 0},
        {"", false, 0},        {".", false, 0},        {"e5", false, 0},
        {"0x10", false, 0},    {"1e", false, 0},       {"abc", false, 0},
        {"1 000", false, 0},   {"infinity", false, 0}, {"-INF", true, -INFINITY},
        {"1e99999", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        long double v;
        ASSERT_EQ(TryCanonicalTextToFloat(c.Text, v), c.Valid);
        if (c.Valid) {
            EXPECT_EQ(v, c.Value);
        }
    }
    long double v;
    // NaN is not equal to itself, so it cannot be a row of the table above.
    ASSERT_TRUE(TryCanonicalTextToFloat("nan", v));
    EXPECT_TRUE(std::isnan(v));
    try {
        CanonicalTextToFloat("1,5");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'1,5' is not a valid floating point value");
    }
}

// Values are in units of 1/10000. In "12.5E-1" the digits 125 end at exponent -2, which gives 125
// x 10^2, or 12500. The rows near 922337203685477.58 test both ends of int64_t, where the negative
// side reaches one unit further.
TEST(CanonicalText, ReadsCurrencyExactlyToFourPlaces) {
    struct Case {
        const char* Text;
        bool Valid;
        Currency Value;
    } cases[] = {
        {"1.5", true, 15000},
        {"1.23456", true, 12346},
        {"1.23455", true, 12346},  // a tie: to even
        {"1.23445", true, 12344},
        {"1.234450001", true, 12345},
        {"-1.23456", true, -12346},
        {"0.00005", true, 0},
        {"0.00015", true, 2},
        {"0.000001", true, 0},
        {"1e3", true, 10000000},
        {"12.5E-1", true, 12500},
        {"000123.4500", true, 1234500},
        {"922337203685477.5807", true, std::numeric_limits<Currency>::max()},
        {"-922337203685477.5808", true, std::numeric_limits<Currency>::min()},
        {"922337203685477.58075", false, 0},  // rounds past the range
        {"922337203685477.5808", false, 0},
        {"1e15", false, 0},
        {"1e-99999", true, 0},
        {"1,5", false, 0},
        {"12abc", false, 0},
        {".", false, 0},
        {"", false, 0},
        {"1..5", false, 0},
        {"1e", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        Currency v;
        ASSERT_EQ(TryCanonicalTextToCurrency(c.Text, v), c.Valid);
        if (c.Valid) {
            EXPECT_EQ(v, c.Value);
        }
    }
    EXPECT_THROW(CanonicalTextToCurrency("1,5"), EConvertError);
}

TEST(CanonicalText, StoresFieldValuesInTheTextBuffer) {
    // Builds the number from its bytes, lowest first, so the check holds on a machine of either
    // byte order.
    auto load32 = [](const char* p) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[i])) << (8 * i);
        return int32_t(v);
    };
    auto loadDouble = [](const char* p) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= uint64_t(uint8_t(p[i])) << (8 * i);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    };
    char buf[32];
    // The buffer is refilled before each call, because the stored form has overwritten the start
    // of the last text.
    std::strcpy(buf, "2004-03-05");
    EXPECT_TRUE(CanonicalTextToFieldValue(buf, ftDate));
    EXPECT_EQ(load32(buf), Day(2004, 3, 5));

    std::strcpy(buf, "2004-02-30");
    EXPECT_FALSE(CanonicalTextToFieldValue(buf, ftDate));
    EXPECT_EQ(load32(buf), kDateDelta);

    std::strcpy(buf, "00:00:01.500");
    EXPECT_TRUE(CanonicalTextToFieldValue(buf, ftTime));
    EXPECT_EQ(load32(buf), 1500);
    std::strcpy(buf, "24:00");
    EXPECT_FALSE(CanonicalTextToFieldValue(buf, ftTime));
    EXPECT_EQ(load32(buf), 0);

    // The last part is one millisecond, not a tenth of a second. The sum is about 6 x 10^13, well
    // below 2^53, so a double holds it exactly.
    std::strcpy(buf, "1899-12-30 00:00:00.1");
    EXPECT_TRUE(CanonicalTextToFieldValue(buf, ftTimeStamp));
    EXPECT_EQ(loadDouble(buf), 693594.0 * 86400000 + 1);
    // Without a blank or a colon this is tried as a date and fails, and midnight of 30 December
    // 1899 is stored.
    std::strcpy(buf, "garbage");
    EXPECT_FALSE(CanonicalTextToFieldValue(buf, ftTimeStamp));
    EXPECT_EQ(loadDouble(buf), 693594.0 * 86400000);

    std::strcpy(buf, "hello");
    EXPECT_TRUE(CanonicalTextToFieldValue(buf, ftString));
    EXPECT_STREQ(buf, "hello");

    // A buffer too small for the stored form is left alone; text without a terminator is
    // read only up to the buffer's end.
    char small[3] = {'1', ':', '2'};
    // "1:2" is a valid time, so false can come only from the size: three bytes where four are
    // needed.
    EXPECT_FALSE(CanonicalTextToFieldValue(small, ftTime));
    EXPECT_EQ(small[2], '2');
    // The x is the last byte. It makes the minutes "05x" and the result false, which shows that
    // the text is taken right to the end.
    char unterminated[5] = {'1', ':', '0', '5', 'x'};
    EXPECT_FALSE(CanonicalTextToFieldValue(unterminated, ftTime));
}

TEST(CanonicalText, OSVersion) {
    EXPECT_EQ(GetOSPlatform(), 2);
    // GetOSVersion gives 0 when uname fails or the release has no leading number and point, so
    // this also proves that the release was read.
    EXPECT_GT(GetOSVersion(), 0);
}

// --- round trips of every type, under the machine's locale as it stands ----------------

void ExpectRoundTrips() {
    // An ASSERT that fails in here ends only this function, so a caller still gets to restore its
    // locale. The days are the first two, the two around the zero of TDateTime, a leap day and the
    // last.
    for (int32_t day : {1, 2, kDateDelta - 1, kDateDelta, Day(2004, 2, 29), kMaxDayNumber}) {
        int32_t back = 0;
        ASSERT_TRUE(TryCanonicalTextToDate(DayNumberToCanonicalText(day), back));
        EXPECT_EQ(back, day);
    }
    // 1, 5 and 250 would come back different if either side took the digits after the point as a
    // decimal fraction.
    for (int32_t ms :
         {0, 1, 5, 250, 999, 1000, Ms(9, 5, 0, 250), Ms(9, 5, 7, 5), Ms(23, 59, 59, 999)}) {
        int32_t back = -1;
        ASSERT_TRUE(TryCanonicalTextToTime(MSecsOfDayToCanonicalText(ms), back));
        EXPECT_EQ(back, ms) << MSecsOfDayToCanonicalText(ms);
    }
    // Day 693593 is the day before 30 December 1899, where a TDateTime is negative and its
    // fraction runs the other way.
    for (TTimeStamp ts : {TTimeStamp{0, 1}, TTimeStamp{Ms(6, 0, 0, 1), 693593},
                          TTimeStamp{Ms(9, 5, 0, 250), Day(2004, 3, 5)},
                          TTimeStamp{Ms(23, 59, 59, 999), kMaxDayNumber}}) {
        TTimeStamp back;
        ASSERT_TRUE(TryCanonicalTextToTimeStamp(TimeStampToCanonicalText(ts), back));
        EXPECT_EQ(back, ts) << TimeStampToCanonicalText(ts);
        // And through the in-memory date-time.
        EXPECT_EQ(CanonicalTextToDateTime(DateTimeToCanonicalText(TimeStampToDateTime(ts))),
                  TimeStampToDateTime(ts));
    }
    for (bool b : {true, false}) EXPECT_EQ(CanonicalTextToBoolean(BooleanToCanonicalText(b)), b);
    // Values of at most 15 significant digits come back exactly.
    for (long double f : {1.5L, -1.5L, 0.0L, 0.1L, 123456.789L, 1e15L, -2.5e-7L, 1e300L, 1e-300L,
                          4.9406564584124654e-324L, 12345678901234.5L,
                          std::numeric_limits<long double>::infinity()}) {
        // Narrowed first, because the promise is about doubles: the text has 15 digits and reads
        // as a long double, which need not equal the input until it is narrowed again.
        const double d = double(f);
        EXPECT_EQ(double(CanonicalTextToFloat(FloatToCanonicalText(d))), d)
            << FloatToCanonicalText(d);
    }
    // Currency and BCD are written as floats.
    for (Currency c : {Currency(0), Currency(15000), Currency(-1), Currency(12345678),
                       Currency(99999999999999)}) {
        // -1 is the smallest step, -0.0001, and the largest value has 14 digits, so each fits
        // within the 15 that are written.
        EXPECT_EQ(CanonicalTextToCurrency(FloatToCanonicalText((long double)c / 10000)), c);
    }
    // The integer types as decimal text, read by the run time's integer reading.
    for (int64_t i : {int64_t(0), int64_t(-1), int64_t(65535), int64_t(-32768),
                      int64_t(std::numeric_limits<int32_t>::min()),
                      std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        int64_t back;
        ASSERT_TRUE(TryParseInteger64(std::to_string(i), back));
        EXPECT_EQ(back, i);
    }
    // Repeated here so that it runs under each locale: the comma must be refused even where it is
    // the decimal point.
    EXPECT_FALSE(IsFloatLiteral("1,5"));
    EXPECT_FALSE(IsCurrencyLiteral("1,5"));
    EXPECT_TRUE(IsFloatLiteral("1.5"));
    EXPECT_EQ(FloatToCanonicalText(1.5L), "1.5");
}

TEST(CanonicalTextRoundTrip, UnderTheDefaultLocale) {
    ExpectRoundTrips();
}

// A numpunct with a comma, for everything that goes through C++ streams or locales.
struct CommaDecimal : std::numpunct<char> {
    // Grouping is not overridden, so streams would write a comma for the point but insert no
    // thousands separators.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
};

TEST(CanonicalTextRoundTrip, UnderACommaDecimalCppLocale) {
    // The new locale owns the facet and deletes it with its last copy. It has no name, so the C
    // library's locale need not follow it; the next test covers that one.
    const std::locale saved =
        std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    ExpectRoundTrips();
    std::locale::global(saved);
}

TEST(CanonicalTextRoundTrip, UnderACommaDecimalSystemLocale) {
    // Copied into a string, because a later setlocale call may overwrite the text that the pointer
    // refers to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const char* found = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                             "nl_NL.UTF-8", "it_IT.UTF-8", "es_ES.UTF-8", "ru_RU.UTF-8"}) {
        // Names differ between systems, so several are tried, and the decimal point is checked
        // rather than inferred from the name.
        if (std::setlocale(LC_ALL, name) &&
            std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
            found = name;
            break;
        }
    }
    if (!found) {
        // A name may have been accepted without having a comma, so the locale has to be restored
        // on this path too.
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no comma-decimal locale installed on this machine";
    }
    ExpectRoundTrips();
    std::setlocale(LC_ALL, saved.c_str());
}

// The integer rows allow leading blanks but no trailing ones, and take hexadecimal up to the full
// width of the type, while decimal numbers stop at its signed limits.
TEST(CanonicalText, LiteralChecks) {
    using Check = bool (*)(std::string_view) noexcept;
    struct Case {
        const char* Name;
        Check F;
        const char* Text;
        bool Expected;
    } cases[] = {
        {"word", IsWordLiteral, "65535", true},
        {"word", IsWordLiteral, "65536", false},
        {"word", IsWordLiteral, "-1", false},
        {"word", IsWordLiteral, "$FFFF", true},
        {"smallint", IsSmallIntLiteral, "-32768", true},
        {"smallint", IsSmallIntLiteral, "32768", false},
        {"integer", IsIntegerLiteral, "$FF", true},
        {"integer", IsIntegerLiteral, "0xff", true},
        {"integer", IsIntegerLiteral, "x1F", true},
        {"integer", IsIntegerLiteral, "  -12", true},
        {"integer", IsIntegerLiteral, "+7", true},
        {"integer", IsIntegerLiteral, "12abc", false},
        {"integer", IsIntegerLiteral, "", false},
        {"integer", IsIntegerLiteral, "$", false},
        {"integer", IsIntegerLiteral, "12 ", false},
        {"integer", IsIntegerLiteral, "2147483647", true},
        {"integer", IsIntegerLiteral, "2147483648", false},
        {"integer", IsIntegerLiteral, "-2147483648", true},
        {"integer", IsIntegerLiteral, "$FFFFFFFF", true},
        {"integer", IsIntegerLiteral, "$100000000", false},
        {"largeint", IsLargeIntLiteral, "9223372036854775807", true},
        {"largeint", IsLargeIntLiteral, "9223372036854775808", false},
        {"largeint", IsLargeIntLiteral, "-9223372036854775808", true},
        {"largeint", IsLargeIntLiteral, "$FFFFFFFFFFFFFFFF", true},
        {"boolean", IsBooleanLiteral, "tRuE", true},
        {"boolean", IsBooleanLiteral, "1", false},
        {"float", IsFloatLiteral, "1.5", true},
        {"float", IsFloatLiteral, "1,5", false},
        {"float", IsFloatLiteral, "-1.5E-3", true},
        {"float", IsFloatLiteral, "1.5.2", false},
        {"currency", IsCurrencyLiteral, "922337203685477.5807", true},
        {"currency", IsCurrencyLiteral, "922337203685477.5808", false},
        {"currency", IsCurrencyLiteral, "1,5", false},
        {"date", IsDateLiteral, "2004-2-3", true},
        {"date", IsDateLiteral, "2004-02-30", false},
        {"time", IsTimeLiteral, "1:15 pm", true},
        {"time", IsTimeLiteral, "24:00", false},
        {"date and time", IsDateTimeLiteral, "2004-03-05 14:00", true},
        {"date and time", IsDateTimeLiteral, "14:00", true},
        {"date and time", IsDateTimeLiteral, "2004-03-05", true},
        {"date and time", IsDateTimeLiteral, "2004-03-05 25:00", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.F(c.Text), c.Expected) << c.Name << " " << c.Text;

    // Hexadecimal digits fill the 32 bits as they stand, so eight Fs are -1; a sign in front of
    // the dollar negates the number, and -$10 is -16.
    int32_t v;
    ASSERT_TRUE(TryParseInteger32("$FFFFFFFF", v));
    EXPECT_EQ(v, -1);
    ASSERT_TRUE(TryParseInteger32("-$10", v));
    EXPECT_EQ(v, -16);
}

}  // namespace
}  // namespace ostrim
