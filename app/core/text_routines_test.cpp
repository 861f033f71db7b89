/*
 * Checks the text routines with tables of inputs and expected results, one loop per table. Each
 * failure prints the input of its case, and the rows lean towards the odd inputs: missing markers,
 * cut-off escapes, padded or short dates.
 */
#include "text_routines.h"

#include <gtest/gtest.h>

namespace noteweald {
namespace {

// Besides the replaced characters, a tab, a control character and an accented letter must come
// through unchanged.
TEST(TextRoutines, MakeSafeFileNameReplacesEveryUnsafeCharacterAndCutsTo99) {
    const struct {
        QString in, out;
    } cases[] = {
        {"a.b/c", "a_b_c"},
        {"\\/:*?\"<>|.", "__________"},
        {"tab\there \x01 \u00e9", "tab\there \x01 \u00e9"},
        {"", ""},
        {".", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeSafeFileName(c.in), c.out) << c.in.toStdString();
    const QString title = QString(150, 'x');
    EXPECT_EQ(MakeSafeFileName(title), QString(99, 'x'));
    // The cut leaves 98 letters and one dot, so a single "_" remains of the three dots.
    EXPECT_EQ(MakeSafeFileName(QString(98, 'x') + "..."), QString(98, 'x') + "_");
}

// Only the last extension goes, both kinds of slash count, and a name that is all extension
// becomes empty.
TEST(TextRoutines, FileNameWithoutExt) {
    const struct {
        QString in, out;
    } cases[] = {
        {"/a/b/report.pdf", "report"},
        {"C:\\docs\\notes.tar.gz", "notes.tar"},
        {"plain", "plain"},
        {"/a.b/plain", "plain"},
        {"/x/.hidden", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNameWithoutExt(c.in), c.out) << c.in.toStdString();
}

TEST(TextRoutines, TextBetweenAndCountOccurrences) {
    EXPECT_EQ(TextBetween("x<a>y", "<", ">"), "a");
    EXPECT_EQ(TextBetween("x<a", "<", ">"), "");
    EXPECT_EQ(TextBetween("x>a<b", "<", ">"), "");
    // The first "<" starts the match and the first ">" ends it, so the inner "<" belongs to the
    // result.
    EXPECT_EQ(TextBetween("<<a>>", "<", ">"), "<a");
    EXPECT_EQ(TextBetween("[id]7[/id]", "[id]", "[/id]"), "7");
    EXPECT_EQ(TextBetween("abc", "", "c"), "");
    // The search goes on behind each match: positions 0 and 2 count, the overlapping 1 does not.
    EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
    EXPECT_EQ(CountOccurrences("aaa", "aa"), 1);
    EXPECT_EQ(CountOccurrences("abcabc", "c"), 2);
    EXPECT_EQ(CountOccurrences("abc", ""), 0);
    EXPECT_EQ(CountOccurrences("", "a"), 0);
}

// In "%4A%z1" the first escape gives J; in the second the "z" keeps the 4 and the 1 is read, which
// gives 0x41. In "%%41" the second "%" keeps 0 and the 4 is read, giving byte 4, and the 1 is then
// copied as text.
TEST(TextRoutines, UrlDecode) {
    const struct {
        QByteArray in, out;
    } cases[] = {
        {"a%41+b%2B", "aA b "},
        // Lower-case digits are no digits: each keeps the value it had at the previous "%".
        {"%4a", QByteArray(1, char(0x40))},
        {"%41%4a", "AA"},
        {"%4A%z1", "J" + QByteArray(1, char(0x41))},
        {"%20%2", " %2"},
        {"%", "%"},
        {"100%", "100%"},
        {"%%41", QByteArray("\x04"
                            "1")},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in.toStdString();
}

// In "1/1" DD takes "1/", which is no number, so the day is 0 and the result null. In "2004-02-03
// 7: 8" the separator drops one blank and HH takes " 7". The lower-case mask works because mask
// and text are both put in capitals.
TEST(TextRoutines, StrToDateByMaskTokens) {
    const struct {
        const char* mask;
        const char* text;
        QDateTime expected;
    } cases[] = {
        {"DD/MM/YYYY", "24/12/2005", QDateTime(QDate(2005, 12, 24), QTime(0, 0))},
        {"DD/MM/YYYY", "31/02/2005", QDateTime()},
        {"MM/DD/YY", "01/15/49", QDateTime(QDate(2049, 1, 15), QTime(0, 0))},
        {"MM/DD/YY", "01/15/50", QDateTime(QDate(1950, 1, 15), QTime(0, 0))},
        // The walk ends with the mask; it does not wait for more text.
        {"DD/MM/YYYY", "1/1", QDateTime()},
        {"DD MMM YYYY", "03 feb 2004", QDateTime(QDate(2004, 2, 3), QTime(0, 0))},
        {"DD MMMM YYYY", "03 february 2004", QDateTime(QDate(2004, 2, 3), QTime(0, 0))},
        {"DDDD DD/MM/YYYY", "Tuesday 03/02/2004", QDateTime(QDate(2004, 2, 3), QTime(0, 0))},
        {"DDD DD/MM/YYYY", "Tue 03/02/2004", QDateTime(QDate(2004, 2, 3), QTime(0, 0))},
        {"YYYY-MM-DD HH:NN:SS.ZZZ", "2004-02-03 07:08:09.123",
         QDateTime(QDate(2004, 2, 3), QTime(7, 8, 9, 123))},
        {"YYYY-MM-DD HH:NN AMPM", "2004-02-03 07:08 PM",
         QDateTime(QDate(2004, 2, 3), QTime(19, 8))},
        {"YYYY-MM-DD HH:NN AMPM", "2004-02-03 07:08 AM", QDateTime(QDate(2004, 2, 3), QTime(7, 8))},
        {"YYYY-MM-DD HH AP", "2004-02-03 07 p", QDateTime(QDate(2004, 2, 3), QTime(19, 0))},
        // A PM mark on 12 o'clock gives hour 24: no valid time.
        {"YYYY-MM-DD HH AP", "2004-02-03 12 p", QDateTime()},
        {"YYYY-MM-DD HH:NN", "2004-02-03  7: 8", QDateTime(QDate(2004, 2, 3), QTime(7, 8))},
        // YY is read untrimmed: " 5" is no number, year 0 of the century.
        {"DD/MM/YY", "01/02/ 5", QDateTime(QDate(2000, 2, 1), QTime(0, 0))},
        {"dd.mm.yyyy", "05.06.2007", QDateTime(QDate(2007, 6, 5), QTime(0, 0))},
        {"YYYY", "2007", QDateTime(QDate(2007, 1, 1), QTime(0, 0))},
        {"DD/MM/YYYY", "xx/02/2005", QDateTime()},
    };
    for (const auto& c : cases) {
        // The fixed year 2026 keeps the two-digit years independent of the day the test runs.
        EXPECT_EQ(StrToDateByMask(c.mask, c.text, 2026), c.expected) << c.mask << " " << c.text;
    }
}

}  // namespace
}  // namespace noteweald
