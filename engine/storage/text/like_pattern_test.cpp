#include "like_pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ostrim {
namespace {

struct LikeCase {
    const char* Value;
    const char* Pattern;
    bool Matches;
};

void ExpectLike(EngineLocale locale, std::initializer_list<LikeCase> cases) {
    for (const LikeCase& c : cases) {
        EXPECT_EQ(MatchLikePattern(locale, c.Value, c.Pattern), c.Matches)
            << "'" << c.Value << "' LIKE '" << c.Pattern << "'";
    }
}

TEST(MatchLikePattern, Wildcards) {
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
                              });
}

// A rest of nothing but '%' matches an empty rest: these were false before.
TEST(MatchLikePattern, RunOfPercentMatchesTheEmptyRest) {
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
// characters match the first j pattern characters.
bool ReferenceLike(const std::string& value, const std::string& pattern) {
    std::vector<std::vector<bool>> m(value.size() + 1, std::vector<bool>(pattern.size() + 1));
    m[0][0] = true;
    for (size_t j = 1; j <= pattern.size(); ++j) m[0][j] = m[0][j - 1] && pattern[j - 1] == '%';
    for (size_t i = 1; i <= value.size(); ++i) {
        for (size_t j = 1; j <= pattern.size(); ++j) {
            const char p = pattern[j - 1];
            if (p == '%')
                m[i][j] = m[i][j - 1] || m[i - 1][j];
            else
                m[i][j] = m[i - 1][j - 1] && (p == '_' || p == value[i - 1]);
        }
    }
    return m[value.size()][pattern.size()];
}

// One backtrack point is enough for '%' and '_': the matcher agrees with the full search.
TEST(MatchLikePattern, AgreesWithAFullSearch) {
    std::mt19937 rng(20261215);
    const char valueChars[] = "ab";
    const char patternChars[] = "ab%_";
    for (int round = 0; round < 20000; ++round) {
        std::string value(rng() % 7, ' ');
        std::string pattern(rng() % 7, ' ');
        for (char& c : value) c = valueChars[rng() % 2];
        for (char& c : pattern) c = patternChars[rng() % 4];
        ASSERT_EQ(MatchLikePattern(kAnsiStandard, value.c_str(), pattern.c_str()),
                  ReferenceLike(value, pattern))
            << "'" << value << "' LIKE '" << pattern << "'";
    }
}

}  // namespace
}  // namespace ostrim
