#include "language_string_list.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ostrim {
namespace {

constexpr EngineLocale kGerman{1031, 0};

std::vector<std::string> Texts(const TLanguageStringList& list) {
    std::vector<std::string> out;
    for (const auto& item : list.Items()) out.push_back(item.Text);
    return out;
}

TEST(LanguageStringList, SortsAndFindsByLocaleIgnoringCase) {
    TLanguageStringList list;
    list.Locale = kGerman;
    for (const char* w : {"Zebra", "\xC4pfel", "birne", "apfel", "Apfel", "ACKER"}) list.Add(w);
    list.SetSorted(true);
    EXPECT_EQ(Texts(list),
              (std::vector<std::string>{"ACKER", "\xC4pfel", "apfel", "Apfel", "birne", "Zebra"}));
    int index = -1;
    EXPECT_TRUE(list.Find("APFEL", index));
    EXPECT_EQ(index, 1);  // the first of the equal items
    EXPECT_FALSE(list.Find("Banane", index));
    EXPECT_EQ(index, 4);  // where it would go
    EXPECT_EQ(list.IndexOf("zebra"), 5);
    EXPECT_EQ(list.IndexOf("Zebu"), -1);
}

TEST(LanguageStringList, SortedAddIgnoresDuplicates) {
    TLanguageStringList list;
    list.Locale = kGerman;
    list.SetSorted(true);
    EXPECT_EQ(list.Add("Wort", 1), 0);
    EXPECT_EQ(list.Add("alpha"), 0);
    EXPECT_EQ(list.Add("WORT", 7), 1);  // equal to the last: the first spelling stays
    EXPECT_EQ(list.Add("Zeta"), 2);     // past the last
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"alpha", "Wort", "Zeta"}));
    EXPECT_EQ(list.Objects(1), 1);
    list.Duplicates = TDuplicates::dupAccept;
    EXPECT_EQ(list.Add("wort"), 1);  // before the equal items
    EXPECT_EQ(list.Add("zeta"), 3);  // before the equal last item
    list.Delete(0);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"wort", "Wort", "zeta", "Zeta"}));
}

TEST(LanguageStringList, AnsiStandardUsesUpperCasedBytes) {
    TLanguageStringList list;
    list.SetSorted(true);
    for (const char* w : {"b", "A", "a", "_"}) list.Add(w);
    // '_' (0x5F) lies between 'A' and 'a' as bytes, but after both once upper-cased.
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"A", "b", "_"}));
}

TEST(LanguageStringList, FindPrefix) {
    TLanguageStringList list;
    list.Locale = kGerman;
    list.SetSorted(true);
    for (const char* w : {"a", "hau", "Haus", "haust", "Hauswand", "Hut", "h"}) list.Add(w);
    ASSERT_EQ(Texts(list),
              (std::vector<std::string>{"a", "h", "hau", "Haus", "haust", "Hauswand", "Hut"}));
    struct Case {
        const char* Prefix;
        int Start;
        bool Found;
        int Index;
    };
    const Case cases[] = {
        {"HAUS", 0, true, 3}, {"haus", 4, true, 4},   {"hausw", 0, true, 5},
        {"hb", 0, false, 6},  {"hausx", 0, false, 6}, {"hut", 7, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Prefix);
        int index = c.Start;
        EXPECT_EQ(list.FindPrefix(c.Prefix, index, uint16_t(std::strlen(c.Prefix))), c.Found);
        EXPECT_EQ(index, c.Index);
    }
    // Items shorter than the prefix length ("a", "h", "hau") are compared as they stand.
    int index = 0;
    EXPECT_TRUE(list.FindPrefix("hauswand", index, 61));
    EXPECT_EQ(index, 5);
}

}  // namespace
}  // namespace ostrim
