/*
 * Pins down the language table and its lookups: positions, ids, code pages, sort-order names and
 * the results for unknown input. Expected values are written out as literals in most places, so a
 * moved or edited row shows up here rather than in the code that relies on its position.
 */
#include "language_list.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrim {
namespace {

TEST(LanguageList, HoldsTheNinetyNineLanguagesInOrder) {
    const auto& list = LanguageList();
    // An assertion that ends the test, because the checks below index the list without bounds
    // checks, up to position 98.
    ASSERT_EQ(list.size(), 99u);
    struct Spot {
        int Position;
        std::string_view Name;
        uint8_t Primary, Sub;
        uint16_t CodePage;
    };
    // Samples from both ends and from places where the order is easy to upset: 48 and 52 bound the
    // German range, and at 65 and 66 Portuguese has sublanguage 2 before 1.
    const Spot spots[] = {
        {0, "ANSI Standard", 0, 0, 1252},
        {3, "Arabic (Saudi Arabia)", 1, 1, 1256},
        {16, "Arabic (U.A.E)", 1, 14, 1256},
        {20, "Belarusian", 35, 1, 1251},
        {23, "Croatian", 26, 1, 1250},
        {28, "English (USA)", 9, 1, 1252},
        {39, "Estonian", 37, 1, 1257},
        {40, "Faeroese", 56, 1, 1252},
        {48, "German (Standard)", 7, 1, 1252},
        {52, "German (Liechtenstein)", 7, 5, 1252},
        {53, "Greek", 8, 1, 1253},
        {54, "Hebrew", 13, 1, 1255},
        {65, "Portuguese (Standard)", 22, 2, 1252},
        {66, "Portuguese (Brazilian)", 22, 1, 1252},
        {69, "Serbian (Latin)", 26, 2, 1250},
        {70, "Serbian (Cyrillic)", 26, 3, 1251},
        {73, "Spanish (Castilian)", 10, 1, 1252},
        {92, "Spanish (Puerto Rico)", 10, 20, 1252},
        {95, "Thai", 30, 1, 874},
        {96, "Turkish", 31, 1, 1254},
        {97, "Ukranian", 34, 1, 1251},
        {98, "Vietnamese", 42, 1, 1258},
    };
    for (const Spot& s : spots) {
        SCOPED_TRACE(s.Name);
        EXPECT_EQ(list[s.Position].Name, s.Name);
        EXPECT_EQ(list[s.Position].LanguageId, MakeLanguageId(s.Primary, s.Sub));
        EXPECT_EQ(list[s.Position].CodePage, s.CodePage);
    }
    // Collects the ids to show that no two rows share one.
    std::set<uint16_t> ids;
    for (size_t i = 0; i < list.size(); ++i) {
        ids.insert(list[i].LanguageId);
        // The lookup returns the first match, so a row repeating an earlier id would get the
        // earlier position back and fail here by name.
        EXPECT_EQ(LanguageIndexOf(list[i].LanguageId), int(i)) << list[i].Name;
    }
    EXPECT_EQ(ids.size(), 99u);
}

TEST(LanguageList, LooksNamesUpIgnoringCase) {
    // 7 + 1 * 1024 is 1031, the number the next line expects for the same name in other case.
    EXPECT_EQ(LanguageIdByName("German (Standard)"), 7 + 1 * 1024);
    EXPECT_EQ(LanguageIdByName("german (STANDARD)"), 1031);
    EXPECT_EQ(LanguageIdByName("ANSI Standard"), 0);
    // An unknown name gives the same 0 as "ANSI Standard" above.
    EXPECT_EQ(LanguageIdByName("Klingon"), 0);
    EXPECT_TRUE(IsLanguageName("ukranian"));
    // Only the spelling held in the table is recognised.
    EXPECT_FALSE(IsLanguageName("Ukrainian"));
    EXPECT_EQ(LanguageIndexOf(1041), -1);
    // The sort id fills the upper 16 bits: 65536 + 1031 = 66567, which is 0x10407.
    EXPECT_EQ(MakeLocaleId(1031, 1), 0x10407u);
}

TEST(LanguageList, SortOrderNames) {
    EXPECT_TRUE(IsSortOrderName(1031, "German Phone Book Order"));
    // Sublanguage 5 makes 5 * 1024 + 7 = 5127, the last German row, so the far end of the range is
    // covered too.
    EXPECT_TRUE(IsSortOrderName(MakeLanguageId(7, 5), "german phone book order"));
    EXPECT_FALSE(IsSortOrderName(1033, "German Phone Book Order"));
    EXPECT_TRUE(IsSortOrderName(1033, "Default Order"));
    EXPECT_TRUE(IsSortOrderName(1041, "Default Order"));  // not in the list
    EXPECT_FALSE(IsSortOrderName(1041, "German Phone Book Order"));
    // The phone-book order of every German language is a sort order of its own.
    EXPECT_EQ(SortIdByName(1031, "German Phone Book Order"), kGermanPhoneBookSortId);
    EXPECT_EQ(SortIdByName(5127, "german phone book order"), kGermanPhoneBookSortId);
    EXPECT_EQ(SortIdByName(1031, "Default Order"), 0);
    // The name exists, but not for 1033, English (USA), so the default sort id comes back.
    EXPECT_EQ(SortIdByName(1033, "German Phone Book Order"), 0);

    // Starts with an entry that must be gone after the first fill, which shows that the list is
    // replaced and not extended.
    std::vector<std::string> names{"stale"};
    FillSortOrderNames(48, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Default Order", "German Phone Book Order"}));
    // 53 is Greek, the first position past the German range, and the second name left by the
    // previous call must disappear.
    FillSortOrderNames(53, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Default Order"}));
}

TEST(LanguageList, CodePageOfALocale) {
    EXPECT_EQ(LocaleCodePage(kAnsiStandard), 1252);
    EXPECT_EQ(LocaleCodePage({1055, 0}), 1254);
    EXPECT_EQ(LocaleCodePage({1032, 0}), 1253);
    // 1041 is not in the table, and 0 keeps it distinct from language 0, which has code page 1252.
    EXPECT_EQ(LocaleCodePage({1041, 0}), 0);
}

}  // namespace
}  // namespace ostrim
