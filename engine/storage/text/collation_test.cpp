#include "collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "language_list.h"

namespace ostrim {
namespace {

constexpr EngineLocale kGerman{1031, 0};
constexpr EngineLocale kGermanPhoneBook{1031, 1};
constexpr EngineLocale kSpanishTraditional{1034, 0};  // "Spanish (Castilian)"
constexpr EngineLocale kSpanishModern{3082, 0};
constexpr EngineLocale kSwedish{1053, 0};
constexpr EngineLocale kTurkish{1055, 0};  // windows-1254
constexpr EngineLocale kGreek{1032, 0};    // windows-1253

struct CollationCase {
    const char* Left;
    const char* Right;
    int CaseSensitive;
    int CaseInsensitive;
};

void ExpectCollation(EngineLocale locale, std::initializer_list<CollationCase> cases) {
    for (const CollationCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.Left << "' vs '" << c.Right << "'");
        EXPECT_EQ(CompareLocaleStrings(locale, c.Left, c.Right, 0, false), c.CaseSensitive);
        EXPECT_EQ(CompareLocaleStrings(locale, c.Left, c.Right, 0, true), c.CaseInsensitive);
        // The comparison is antisymmetric.
        EXPECT_EQ(CompareLocaleStrings(locale, c.Right, c.Left, 0, false), -c.CaseSensitive);
    }
}

TEST(Collation, AnsiStandardIsByteOrder) {
    ExpectCollation(kAnsiStandard, {
                                       {"a", "b", -1, -1},
                                       {"ab", "a", 1, 1},  // the terminator takes part
                                       {"\x80", "\x7F", 1, 1},
                                       {"a", "A", 1, 0},
                                       {"\xE9", "\xC9", 1, 0},  // é and É in windows-1252
                                       {"\xE9", "e", 1, 1},
                                       {"", "", 0, 0},
                                   });
}

TEST(Collation, GermanIgnoresMarksButNotCase) {
    ExpectCollation(kGerman, {
                                 {"a", "\xE4", 0, 0},  // ä
                                 {"M\xFCller", "Muller", 0, 0},
                                 {"\xE4", "b", -1, -1},
                                 {"\xE4", "z", -1, -1},
                                 {"a", "A", -1, 0},  // lower case first
                                 {"\xC4pfel", "apfel", 1, 0},
                                 {"Stra\xDF"
                                  "e",
                                  "Strasse", 0, 0},
                                 {"a-b", "ab", -1, -1},  // punctuation is not ignored
                                 {"ab", "abc", -1, -1},
                                 {"abd", "abc", 1, 1},
                             });
}

TEST(Collation, GermanPhoneBookSortsUmlautsAsVowelPairs) {
    EXPECT_EQ(CompareLocaleStrings(kGermanPhoneBook, "M\xFCller", "Mueller", 0, false), 0);
    EXPECT_NE(CompareLocaleStrings(kGerman, "M\xFCller", "Mueller", 0, false), 0);
}

TEST(Collation, TraditionalSpanishTreatsChAndLlAsLetters) {
    ExpectCollation(kSpanishTraditional, {
                                             {"cz", "ch", -1, -1},
                                             {"ch", "d", -1, -1},
                                             {"lz", "ll", -1, -1},
                                             {"Chico", "chico", 1, 0},
                                             {"\xF1", "n", 1, 1},  // ñ is a letter of its own
                                             {"\xF1", "o", -1, -1},
                                         });
    EXPECT_EQ(CompareLocaleStrings(kSpanishModern, "cz", "ch", 0, false), 1);
}

TEST(Collation, SwedishSortsUmlautsAfterZ) {
    ExpectCollation(kSwedish, {{"\xE4", "z", 1, 1}, {"a", "\xE4", -1, -1}});
}

TEST(Collation, TurkishDottedAndDotlessI) {
    ExpectCollation(kTurkish, {
                                  {"\xFD", "i", -1, -1},  // ı before i
                                  {"I", "\xFD", 1, 0},    // I is the capital of ı
                                  {"\xDD", "i", 1, 0},    // İ is the capital of i
                                  {"I", "i", -1, -1},
                                  {"\xE7", "c", 1, 1},  // ç is a letter of its own
                                  {"\xE7", "d", -1, -1},
                                  {"\xFE", "s", 1, 1},  // ş
                              });
}

TEST(Collation, GreekCodePage) {
    ExpectCollation(kGreek, {
                                {"\xE1", "\xDC", 0, 0},   // α and ά
                                {"\xE1", "\xC1", -1, 0},  // α and Α
                                {"\xDC", "\xC1", -1, 0},  // ά and Α
                                {"\xE1", "\xE2", -1, -1},
                                {"\xF3", "\xF2", 0, 0},  // σ and final ς
                                {"\xE1", "a", -1, -1},   // its own script first
                            });
}

TEST(Collation, LengthCountsCharactersOfBothTexts) {
    using namespace std::string_view_literals;
    struct LengthCase {
        EngineLocale Locale;
        std::string_view Left;
        std::string_view Right;
        uint16_t Length;
        bool CaseInsensitive;
        int Expected;
    };
    const LengthCase cases[] = {
        {kAnsiStandard, "abX", "abY", 2, false, 0},
        {kAnsiStandard, "abX", "abY", 3, false, -1},
        {kAnsiStandard, "Abx", "aBy", 2, true, 0},
        {kAnsiStandard, "a", "ab", 5, false, -1},
        {kAnsiStandard, "ab", "ab", 60, false, 0},
        // Byte order takes exactly Length bytes, on past a terminator both share.
        {kAnsiStandard, "ab\0X"sv, "ab\0Y"sv, 4, false, -1},
        {kAnsiStandard, "ab\0Y"sv, "ab\0X"sv, 4, true, 1},
        {kAnsiStandard, "ab\0x"sv, "AB\0X"sv, 4, true, 0},
        {kAnsiStandard, "ab\0X"sv, "ab\0Y"sv, 3, false, 0},
        {kAnsiStandard, "ab\0X"sv, "ab"sv, 4, false, 1},  // past the end reads as zero
        {kAnsiStandard, "ab\0X"sv, "ab\0Y"sv, 0, false, 0},
        {kGerman, "abcX", "abcY", 3, false, 0},
        {kGerman, "abcX", "abcY", 4, false, -1},
        {kGerman, "Abx", "aby", 2, true, 0},
        {kGerman, "Abx", "aby", 2, false, 1},
        {kGerman, "a", "ab", 5, false, -1},
        {kGerman, "ab", "ab", 60, false, 0},
        // A collator counts characters: it stops at the terminator.
        {kGerman, "ab\0X"sv, "ab\0Y"sv, 4, false, 0},
        {kSpanishTraditional, "ach", "acz", 2, false, 0},
        {kSpanishTraditional, "ach", "acz", 3, false, 1},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Locale.LanguageId << " '" << c.Left << "' vs '"
                                        << c.Right << "' length " << c.Length);
        EXPECT_EQ(CompareLocaleStrings(c.Locale, c.Left, c.Right, c.Length, c.CaseInsensitive),
                  c.Expected);
        // Exactly the readable bytes: nothing past either view is read.
        const auto exact = [](std::string_view t) {
            auto buffer = std::make_unique<char[]>(std::max<size_t>(t.size(), 1));
            std::memcpy(buffer.get(), t.data(), t.size());
            return buffer;
        };
        const auto l = exact(c.Left), r = exact(c.Right);
        EXPECT_EQ(CompareLocaleStrings(c.Locale, std::string_view(l.get(), c.Left.size()),
                                       std::string_view(r.get(), c.Right.size()), c.Length,
                                       c.CaseInsensitive),
                  c.Expected);
    }
}

// Fixed buffers, as keys and fields hold them: the bytes after a shared terminator still
// decide under byte order.
TEST(Collation, LengthOverFixedBuffersComparesEveryByte) {
    char left[8] = "ab";
    char right[8] = "ab";
    left[5] = 'x';
    right[5] = 'y';
    EXPECT_EQ(CompareLocaleStrings(kAnsiStandard, left, right, 8, false), -1);
    EXPECT_EQ(CompareLocaleStrings(kAnsiStandard, right, left, 8, true), 1);
    EXPECT_EQ(CompareLocaleStrings(kAnsiStandard, left, right, 5, false), 0);
    EXPECT_EQ(CompareLocaleStrings(kAnsiStandard, left, right, 0, false), 0);
    EXPECT_EQ(CompareLocaleStrings(kGerman, left, right, 8, false), 0);
}

TEST(Collation, CharsAgreeWithOneCharacterStrings) {
    for (EngineLocale locale : {kGerman, kTurkish}) {
        for (int a = 1; a < 256; ++a) {
            for (int b = 1; b < 256; ++b) {
                const char l[2] = {char(a), 0};
                const char r[2] = {char(b), 0};
                ASSERT_EQ(CompareLocaleChars(locale, l[0], r[0]),
                          CompareLocaleStrings(locale, l, r, 0, false))
                    << locale.LanguageId << ": " << a << " vs " << b;
            }
        }
    }
    EXPECT_EQ(CompareLocaleChars(kAnsiStandard, '\x80', '\x7F'), 1);
    EXPECT_EQ(CompareLocaleChars(kGerman, 'a', '\xE4'), 0);
    EXPECT_EQ(CompareLocaleChars(kGerman, 'a', 'A'), -1);
}

TEST(CharMap, AnsiStandardIsTheIdentity) {
    const LanguageCharMap map = GetLanguageCharMap(kAnsiStandard);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(map[i], i);
}

TEST(CharMap, ListsEveryByteInLocaleOrder) {
    for (EngineLocale locale : {kGerman, kSwedish, kTurkish, kGreek}) {
        SCOPED_TRACE(locale.LanguageId);
        const LanguageCharMap map = GetLanguageCharMap(locale);
        EXPECT_EQ(map, TLanguageCharMapsList::BuildCharMap(locale));
        LanguageCharMap sorted = map;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < 256; ++i) ASSERT_EQ(sorted[i], i);  // a permutation
        for (int i = 1; i < 256; ++i)
            ASSERT_LE(CompareLocaleChars(locale, char(map[i - 1]), char(map[i])), 0) << i;
        for (int b = 0; b < 256; ++b) {
            EXPECT_LE(CompareLocaleChars(locale, char(map[0]), char(b)), 0);
            EXPECT_GE(CompareLocaleChars(locale, char(map[255]), char(b)), 0);
        }
    }
    const LanguageCharMap german = GetLanguageCharMap(kGerman);
    const LanguageCharMap swedish = GetLanguageCharMap(kSwedish);
    auto at = [](const LanguageCharMap& m, char c) {
        return std::find(m.begin(), m.end(), uint8_t(c)) - m.begin();
    };
    EXPECT_LT(at(german, 'a'), at(german, 'b'));
    EXPECT_LT(at(german, '\xE4'), at(german, 'b'));
    EXPECT_GT(at(swedish, '\xE4'), at(swedish, 'z'));
    // Equal characters stay together, in byte order.
    for (auto i = at(german, 'a'); i < at(german, '\xE4'); ++i)
        EXPECT_EQ(CompareLocaleChars(kGerman, char(german[i]), 'a'), 0);
    EXPECT_LT(at(german, 'a'), at(german, '\xE4'));
}

TEST(Locale, EveryListedLanguageIsInstalled) {
    for (const LanguageEntry& e : LanguageList()) {
        EXPECT_TRUE(IsLocaleInstalled({e.LanguageId, 0})) << e.Name;
    }
    EXPECT_TRUE(IsLocaleInstalled(kGermanPhoneBook));
    EXPECT_EQ(IcuLocaleName(kGermanPhoneBook), "de_DE@collation=phonebook");
    EXPECT_EQ(IcuLocaleName(kSpanishTraditional), "es_ES@collation=traditional");
    EXPECT_FALSE(IsLocaleInstalled({1034, 1}));  // no such sort
    EXPECT_FALSE(IsLocaleInstalled({1041, 0}));  // Japanese: not a single-byte language
}

TEST(Locale, UnknownLanguageComparesAsBytes) {
    EXPECT_EQ(CompareLocaleStrings({1041, 0}, "\xE9", "f", 0, false), 1);
    EXPECT_EQ(CompareLocaleStrings({1041, 0}, "a", "A", 0, true), 0);
}

}  // namespace
}  // namespace ostrim
