/*
 * Runs the byte-level text helpers over fixed inputs, mostly as tables of cases whose loops name
 * the failing input. The cases lean on the edges: empty text, an empty search, overlapping
 * matches, bytes above 0x7F and a null operand.
 */
#include "string_utils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ostrim {
namespace {

TEST(StringUtils, TrimChar) {
    const struct {
        void (*Trim)(char*, char);
        const char* Text;
        const char* Expected;
    } cases[] = {
        {TrimCharBoth, "***ab*c**", "ab*c"},
        {TrimCharLeft, "***ab*c**", "ab*c**"},
        {TrimCharRight, "***ab*c**", "***ab*c"},
        {TrimCharRight, "****", ""},
        {TrimCharLeft, "****", ""},
        {TrimCharBoth, "", ""},
        {TrimCharBoth, "ab", "ab"},
    };
    for (const auto& c : cases) {
        // The trim functions work in place, so each literal is copied to writable memory first; a
        // new case must stay below 32 characters with its terminator.
        char buffer[32];
        std::strcpy(buffer, c.Text);
        c.Trim(buffer, '*');
        EXPECT_STREQ(buffer, c.Expected) << c.Text;
    }
}

TEST(StringUtils, PositionsAndOccurrences) {
    EXPECT_EQ(StrPosition("bc", "abcbc"), 2);
    EXPECT_EQ(StrPosition("x", "abc"), 0);
    EXPECT_EQ(StrPosition("", "abc"), 0);
    // Matches are taken at positions 1 and 3; in "aaa" the match at 1 uses up the second a, which
    // leaves one.
    EXPECT_EQ(StrOccurrences("aa", "aaaa"), 2);
    EXPECT_EQ(StrOccurrences("aa", "aaa"), 1);
    EXPECT_EQ(StrOccurrences("", "aaa"), 0);
    EXPECT_EQ(LastPosition("bc", "abcbc"), 4);
    // Position 3 leaves no room for two characters, so the downward search first matches at 2,
    // although it overlaps the match at 1.
    EXPECT_EQ(LastPosition("aa", "aaa"), 2);
    EXPECT_EQ(LastPosition("x", "abc"), 0);
}

TEST(StringUtils, Replace) {
    const struct {
        const char* Search;
        const char* Replacement;
        const char* Text;
        const char* Expected;
    } cases[] = {
        {"aa", "b", "aaaa", "bb"},        {"aa", "b", "aaa", "ba"},
        {"a", "a", "banana", "banana"},   {"", "x", "banana", "banana"},
        {"an", "AN", "banana", "bANANa"}, {"na", "", "banana", "ba"},
        {"x", "yy", "abc", "abc"},        {"a", "xyz", "aa", "xyzxyz"},
    };
    // Starts filled and is reused by each case, so a replace that appended to its destination
    // would fail.
    std::string out("stale");
    for (const auto& c : cases) {
        StrReplaceAll(c.Search, c.Replacement, c.Text, out);
        EXPECT_EQ(out, c.Expected) << c.Search << " -> " << c.Replacement << " in " << c.Text;
        // The predicted length must equal the real one: removing "na" twice from "banana" gives 6
        // - 2 * 2 = 2.
        EXPECT_EQ(ReplacedLength(c.Search, c.Replacement, c.Text), int32_t(out.size()));
    }
}

TEST(StringUtils, CompareBytes) {
    const uint8_t high[] = {0x80};
    const uint8_t low[] = {0x7F};
    EXPECT_EQ(CompareBytes(high, low, 1), 1);  // unsigned
    EXPECT_EQ(CompareBytes(high, low, 1, true), -1);
    EXPECT_EQ(CompareBytes(low, high, 1), -1);
    EXPECT_EQ(CompareBytes(high, low, 0), 0);
    EXPECT_EQ(CompareBytes("abcX", "abcY", 3), 0);
    EXPECT_EQ(CompareBytes(nullptr, "a", 1), 1);
    EXPECT_EQ(CompareBytes(nullptr, "a", 1, true), -1);
}

TEST(StringUtils, ShortStrings) {
    EXPECT_EQ(PadLeftChars("7", 2, '0'), "07");
    EXPECT_EQ(PadLeftChars("123", 2, '0'), "123");
    // The width asks for 300, but short strings stop at 255.
    EXPECT_EQ(PadLeftChars("x", 300, ' ').size(), 255u);
    EXPECT_EQ(LeftChars("abcdef", 2), "ab");
    EXPECT_EQ(LeftChars("ab", 5), "ab");
    EXPECT_EQ(RightChars("abcdef", 2), "ef");
    EXPECT_EQ(RightChars("ab", 5), "ab");
    EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");
}

TEST(StringUtils, UndoubleQuotes) {
    const struct {
        char Quote;
        const char* Text;
        const char* Expected;
    } cases[] = {
        {'\'', "it''s", "it's"},
        {'\'', "say \"\"hi\"\"", "say \"\"hi\"\""},
        {'"', "say \"\"hi\"\"", "say \"hi\""},
        {'"', "it''s", "it''s"},
        {'*', "it''s \"\"x\"\"", "it's \"x\""},
        {'\'', "''''", "''"},
        {'\'', "'''", "''"},
        {'\'', "", ""},
    };
    // An odd run shows the scan from the end: in three quotes the last two become one and the
    // first has no partner left, so two remain.
    for (const auto& c : cases) EXPECT_EQ(UndoubleQuotes(c.Quote, c.Text), c.Expected) << c.Text;
}

}  // namespace
}  // namespace ostrim
