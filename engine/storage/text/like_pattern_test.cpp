/*
 * Tests LIKE matching in two ways: tables of hand-picked cases, and random values and patterns
 * checked against a slow reference matcher. The tables go through one helper that runs them under
 * a given locale. The reference fills a table over all prefixes of value and pattern, so it shares
 * none of the matcher's segment search and can expose a wrong placement there.
 */
#include "like_pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "collation.h"

namespace ostrim {
namespace {

struct LikeCase {
    const char* Value;
    const char* Pattern;
    bool Matches;
};

void ExpectLike(EngineLocale locale, std::initializer_list<LikeCase> cases) {
    for (const LikeCase& c : cases) {
        // A failed expectation does not end the loop, so one run reports every failing pair of the
        // table, each with its value and pattern.
        EXPECT_EQ(MatchLikePattern(locale, c.Value, c.Pattern), c.Matches)
            << "'" << c.Value << "' LIKE '" << c.Pattern << "'";
    }
}

TEST(MatchLikePattern, Wildcards) {
    // The cases aim at the steps of the matcher. For 'mississippi' LIKE '%ss%pi' the tail "pi" is
    // taken off the end first, then "ss" is found at index 2 of what is left. 'm%iss%x' already
    // fails at its tail, before a middle segment is looked for. In 'xay' LIKE '%a%a%' the first
    // segment uses up the one 'a', and the second finds none in "y".
    ExpectLike(kAnsiStandard, {
                                  {"abc", "a%c", true},
                                  {"abc", "a_c", true},
                                  {"abc", "%", true},
                                  {"abc", "%%", true},
                                  {"", "%", true},
                                  {"a", "a%", true},
                                  {"abc", "A%", false},  // case counts
                                  {"aXbXc", "a%c", true},
                                  {"a", "a_", false},
                                  {"abc", "abc", true},
                                  {"abc", "ab", false},
                                  {"ab", "abc", false},
                                  {"", "", true},
                                  {"a", "", false},
                                  {"", "_", false},
                                  {"abc", "___", true},
                                  {"abc", "__", false},
                                  {"abc", "%b%", true},
                                  {"abc", "%x%", false},
                                  {"mississippi", "%ss%pi", true},
                                  {"mississippi", "m%iss%x", false},
                                  {"abcabd", "%abd", true},
                                  {"ab", "%%b", true},
                                  {"100%", "100%", true},
                                  {"a_b", "a_b", true},
                                  // The head and the tail may not share characters.
                                  {"a", "a%a", false},
                                  {"aa", "a%a", true},
                                  {"ab", "ab%b", false},
                                  {"abab", "ab%ab", true},
                                  {"xay", "%a%a%", false},
                                  {"xaay", "%a%a%", true},
                                  {"abc", "%_c", true},
                                  {"c", "%_c", false},
                                  {"abcd", "%b_d", true},
                                  {"abxbcd", "%b_d", true},
                                  {"abxbcx", "%b_d", false},
                              });
}

// A rest of nothing but '%' matches an empty rest: these were false before.
TEST(MatchLikePattern, RunOfPercentMatchesTheEmptyRest) {
    // With 'a%%b%%' the tail after the last '%' is empty and "b" is the one middle segment; the
    // '%' signs left over must be skipped without starting another segment. In 'a%%b' the tail "b"
    // needs a character that the head has already used.
    ExpectLike(kAnsiStandard, {
                                  {"", "%%", true},
                                  {"a", "a%%", true},
                                  {"a", "a%%%", true},
                                  {"ab", "a%%b%%", true},
                                  {"a", "a%%b", false},
                              });
}

TEST(MatchLikePattern, CharactersCompareByLocale) {
    ExpectLike(kAnsiStandard, {{"\xE9", "e", false}, {"caf\xE9", "caf_", true}});
    // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
    // and 'e' is one.
    ExpectLike({1031, 0}, {
                              {"\xE9", "e", true},   // non-spacing marks are ignored
                              {"\xC9", "e", false},  // case is not
                              {"Stra\xDF"
                               "e",
                               "Stra%e", true},
                              {"M\xFCller", "Mu%", true},
                              {"M\xFCller", "mu%", false},
                          });
    ExpectLike({1053, 0}, {{"\xE4", "a", false}});  // a letter of its own in Swedish
}

// Whole-match reference by dynamic programming: m[i][j] is true when the first i value
// characters match the first j pattern characters. `same` says when one value character
// matches one pattern literal.
template <class Same>
bool ReferenceLike(const std::string& value, const std::string& pattern, Same same) {
    // One row and column more than there are characters, for the empty prefixes. Cells start out
    // false.
    std::vector<std::vector<bool>> m(value.size() + 1, std::vector<bool>(pattern.size() + 1));
    m[0][0] = true;
    // An empty value matches as long as the pattern so far is nothing but '%': for "%%a" this row
    // reads true, true, true, false.
    for (size_t j = 1; j <= pattern.size(); ++j) m[0][j] = m[0][j - 1] && pattern[j - 1] == '%';
    for (size_t i = 1; i <= value.size(); ++i) {
        for (size_t j = 1; j <= pattern.size(); ++j) {
            const char p = pattern[j - 1];
            // A '%' either stands for nothing, which leaves the result of the pattern without it,
            // or takes in one more value character and stays in play. A literal or '_' uses up one
            // character on both sides, so it builds on the cell diagonally before.
            if (p == '%')
                m[i][j] = m[i][j - 1] || m[i - 1][j];
            else
                m[i][j] = m[i - 1][j - 1] && (p == '_' || same(value[i - 1], p));
        }
    }
    return m[value.size()][pattern.size()];
}

std::string RandomFrom(std::mt19937& rng, std::string_view chars, size_t maxLength) {
    // The length runs from 0 to maxLength inclusive, so empty values and empty patterns come up
    // too.
    std::string text(rng() % (maxLength + 1), ' ');
    for (char& c : text) c = chars[rng() % chars.size()];
    return text;
}

// The matcher agrees with the full search, in byte order and by a locale's character
// order: over a two-letter alphabet, where every split of the pattern is tried, and over
// letters of both cases with marked letters a locale takes for their bare ones.
TEST(MatchLikePattern, AgreesWithAFullSearch) {
    struct Alphabet {
        std::string_view Value, Literals;
        size_t MaxLength;
    };
    // Short strings of two letters make partial matches and repeats frequent; the longer second
    // set brings in case and marks.
    const Alphabet alphabets[] = {
        {"ab", "ab", 7},
        {"aAbB\xE4\xC4"
         "e\xE9",
         "aAbB\xE4\xC4"
         "e\xE9",
         14},
    };
    const EngineLocale locales[] = {kAnsiStandard, {1031, 0}, {1053, 0}};
    // The fixed seed gives the same pairs on each run, so a failure can be repeated. The generator
    // runs on across locales and alphabets; reordering those changes the pairs they get.
    std::mt19937 rng(20261215);
    for (EngineLocale locale : locales) {
        // The reference compares characters through CompareLocaleChars, while the matcher uses
        // ranks for locales not in byte order. A disagreement between the two therefore shows up
        // here as well.
        const auto same = [locale](char a, char b) {
            return CompareLocaleChars(locale, a, b) == 0;
        };
        for (const Alphabet& alphabet : alphabets) {
            // '%' is listed twice to be drawn more often: with the literals "ab", two of five
            // pattern characters are '%' and one is '_'.
            const std::string patternChars = std::string(alphabet.Literals) + "%%_";
            for (int round = 0; round < 20000; ++round) {
                const std::string value = RandomFrom(rng, alphabet.Value, alphabet.MaxLength);
                const std::string pattern = RandomFrom(rng, patternChars, alphabet.MaxLength);
                // Neither alphabet holds a zero byte, so the zero-terminated strings given to the
                // matcher are as long as those the reference sees.
                ASSERT_EQ(MatchLikePattern(locale, value.c_str(), pattern.c_str()),
                          ReferenceLike(value, pattern, same))
                    << locale.LanguageId << ": '" << value << "' LIKE '" << pattern << "'";
            }
        }
    }
}

}  // namespace
}  // namespace ostrim
