/*
 * Checks the calendar functions against known dates: day numbers both ways, the split of a
 * date-time into day and milliseconds, and the ISO week rules. Day and DT build the expected
 * values through TryEncodeDate, so the week tests rely on the day numbers that the first test pins
 * down. Many cases sit at the edges: years 1 and 9999, and days before 30 December 1899.
 */
#include "date_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace ostrim {
namespace {

// A date that does not encode fails the test but does not stop it; the result is then 0.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    EXPECT_TRUE(TryEncodeDate(y, m, d, n)) << y << "-" << m << "-" << d;
    return n;
}

TDateTime DT(int y, int m, int d) {
    return DayNumberToDateTime(Day(y, m, d));
}

TEST(DateUtils, DayNumbers) {
    struct Case {
        int Y, M, D;
        int32_t Number;
    } cases[] = {
        {1, 1, 1, 1},         {1899, 12, 30, 693594}, {1899, 12, 29, 693593},
        {2004, 3, 5, 731645}, {2000, 2, 29, 730179},  {9999, 12, 31, 3652059},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Day(c.Y, c.M, c.D), c.Number);
        int y, m, d;
        DecodeDate(c.Number, y, m, d);
        // Packs the three fields into one number, 20040305 for 5 March 2004, so one comparison
        // covers them all.
        EXPECT_EQ(y * 10000 + m * 100 + d, c.Y * 10000 + c.M * 100 + c.D);
    }
    int32_t n;
    // 1900 is no leap year, as a century must divide by 400; months 0 and 13 fail because they
    // have no days.
    for (auto [y, m, d] : {std::array{2004, 2, 30},
                           {1900, 2, 29},
                           {0, 1, 1},
                           {10000, 1, 1},
                           {2004, 13, 1},
                           {2004, 0, 1},
                           {2004, 1, 0}})
        EXPECT_FALSE(TryEncodeDate(y, m, d, n)) << y << "-" << m << "-" << d;
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, n));
}

TEST(DateUtils, TimeStampsKeepDaysAndMillisecondsApart) {
    struct Case {
        TDateTime Value;
        int32_t Date, Time;
    } cases[] = {
        {0.0, 693594, 0},
        {0.5, 693594, 43200000},
        {-1.25, 693593, 21600000},  // 29 December 1899 06:00: the time is the fraction's size
        {-1.0, 693593, 0},
        {-693593.5, 1, 43200000},
        {38051.0 + 1.0 / 86400000, 731645, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        TTimeStamp ts;
        ASSERT_TRUE(TryDateTimeToTimeStamp(c.Value, ts));
        EXPECT_EQ(ts, (TTimeStamp{c.Time, c.Date}));
        // Compared exactly, without a tolerance: these values must come back as the same double.
        EXPECT_EQ(TimeStampToDateTime(ts), c.Value);
    }
    TTimeStamp ts;
    // Times 86400000 this rounds to a full day of milliseconds, so the time becomes 0 and the date
    // moves on by one.
    ASSERT_TRUE(TryDateTimeToTimeStamp(0.9999999999999, ts));  // rounds to next midnight
    EXPECT_EQ(ts, (TTimeStamp{0, 693595}));
    // The last two are the first whole values outside the range on either side: day number 0 and
    // the day after 9999-12-31.
    for (double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -693594.0, 2958466.0})
        EXPECT_FALSE(TryDateTimeToTimeStamp(bad, ts)) << bad;

    // The stored timestamp: 30 December 1899 00:00:00.001 is 693594 x 86400000 + 1.
    EXPECT_EQ(TimeStampToMSecs({1, 693594}), 693594.0 * 86400000 + 1);
    ASSERT_TRUE(TryMSecsToTimeStamp(693594.0 * 86400000 + 1, ts));
    EXPECT_EQ(ts, (TTimeStamp{1, 693594}));
    EXPECT_FALSE(TryMSecsToTimeStamp(0.5, ts));
    EXPECT_FALSE(TryMSecsToTimeStamp(-1, ts));
    EXPECT_FALSE(TryMSecsToTimeStamp(0, ts));  // day 0 is no date
}

TEST(DateUtils, IsoWeeksAndDays) {
    // Day counts from Sunday = 1 and IsoDay from Monday = 1. For 1 January 2005, ISO year 2004
    // began on 29 December 2003, which makes it day 370 and (370 + 6) / 7 = 53. The last day of
    // 9999 needs the start of year 10000 for its week.
    struct Case {
        TDateTime Value;
        int Week, IsoDay, Day, DayOfYear;
    } cases[] = {
        {DT(2005, 1, 1), 53, 6, 7, 1},  // a Saturday in week 53 of 2004
        {DT(2005, 1, 3), 1, 1, 2, 3},
        {DT(2007, 12, 31), 1, 1, 2, 365},  // week 1 of 2008
        {DT(2008, 12, 29), 1, 1, 2, 364},
        {DT(2004, 12, 31), 53, 5, 6, 366},
        {DT(2010, 1, 3), 53, 7, 1, 3},  // a Sunday
        {DT(2012, 1, 1), 52, 7, 1, 1},
        {DT(1, 1, 1), 1, 1, 2, 1},
        {DT(9999, 12, 31), 52, 5, 6, 365},
        {DT(2004, 3, 5) + 0.75, 10, 5, 6, 65},
        {-1.25, 52, 5, 6, 363},  // 29 December 1899 06:00
        // 3 January 1898, a Monday starting week 1, at 18:00: the value lies below that
        // day's midnight, yet the day is in week 1.
        {-726.75, 1, 1, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(IsoWeekOfYear(c.Value), c.Week);
        EXPECT_EQ(IsoDayOfWeek(c.Value), c.IsoDay);
        EXPECT_EQ(DayOfWeek(c.Value), c.Day);
        EXPECT_EQ(DayOfYear(c.Value), c.DayOfYear);
    }
}

TEST(DateUtils, IsoYearStart) {
    // Week 1 begins on the Monday from 29 December to 4 January. 2009 and 2010 test the two ends:
    // 1 January 2009 was a Thursday, so the year starts three days earlier; in 2010 it was a
    // Friday, so it starts three days later. In 1894 it was itself a Monday.
    struct Case {
        int Year;
        TDateTime Start;
    } cases[] = {
        {2005, DT(2005, 1, 3)},
        {2008, DT(2007, 12, 31)},
        {2004, DT(2003, 12, 29)},
        {2009, DT(2008, 12, 29)},
        {2010, DT(2010, 1, 4)},
        {1898, -726},
        {1894, -2189},
    };
    for (const auto& c : cases) EXPECT_EQ(IsoYearStart(c.Year), c.Start) << c.Year;
}

}  // namespace
}  // namespace ostrim
