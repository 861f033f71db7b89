/*
 * Checks word splitting, the default rules, the character sets and the list helpers against fixed
 * expectations. Split runs ExtractTextWords in count mode with the default rules and returns words
 * and counts in list order, which most splitting cases compare as a whole. SplitWordByWord is a
 * plain second implementation of the same rule, and random texts have to give identical lists
 * through both. Cases that need the German collation are left out where it is not installed.
 */
#include "text_index_words.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "collation.h"

namespace ostrim {
namespace {

using Words = std::vector<std::pair<std::string, intptr_t>>;

// The member initializer gives the list its locale and sorting before the constructor body adds
// the words to it.
struct DefaultRules {
    TLanguageStringList stopWords = MakeStopWordList(kAnsiStandard);
    TCharSet space, include;
    DefaultRules() { GetDefaultTextIndexParams(stopWords, space, include); }
};

Words Split(std::string_view text, bool wildcards, EngineLocale locale = kAnsiStandard) {
    const DefaultRules rules;
    TLanguageStringList words = MakeStopWordList(locale);
    // An item from before the call; it would show up in the result if ExtractTextWords did not
    // clear the list.
    words.Add("left over");
    ExtractTextWords(text, words, rules.space, rules.include, true, wildcards);
    Words result;
    for (const auto& item : words.Items()) result.emplace_back(item.Text, item.Object);
    return result;
}

TEST(TextIndexWords, SplittingAsTable) {
    const std::string seventy(70, 'q');
    std::string repeated;
    // 70000 repeats go past the limit of 65535, so the last case shows the count stopping there
    // rather than growing or wrapping.
    for (int i = 0; i < 70000; ++i) repeated += "x ";
    struct Case {
        std::string text;
        bool wildcards;
        Words expected;  // in the list's order, which is sorted
    };
    // Sorting is by text, so "123" comes before "7". Separators in a row give no empty words, as
    // "data* base" without wildcards shows, where both "*" and the blank end a word. The literal
    // with \x7f and \xff is written in pieces because a hex escape would swallow the letters c, d,
    // e and f after it as further digits.
    const Case cases[] = {
        {"Don't stop-believing", false, {{"believing", 1}, {"Dont", 1}, {"stop", 1}}},
        {"\\\\12\\\\7\\\\123", false, {{"12", 1}, {"123", 1}, {"7", 1}}},
        {seventy + " tail", false, {{std::string(61, 'q'), 1}, {"tail", 1}}},
        {"Word WORD word", false, {{"Word", 3}}},
        {"a b a,a", false, {{"a", 3}, {"b", 1}}},
        {"data* base", true, {{"base", 1}, {"data*", 1}}},
        {"data* base", false, {{"base", 1}, {"data", 1}}},
        {"*a*b", true, {{"*a*b", 1}}},
        {"(hello)! [world]?", false, {{"hello", 1}, {"world", 1}}},
        {std::string("ab\x7f"
                     "cd\xff"
                     "ef",
                     8),
         false,
         {{"abcdef", 1}}},
        {std::string("ab\0cd", 5), false, {{"abcd", 1}}},
        {"caf\xe9 na\xefve", false, {{"caf\xe9", 1}, {"na\xefve", 1}}},
        {"x:y;z<w=v>u/t.s+r`q",
         false,
         {{"q", 1},
          {"r", 1},
          {"s", 1},
          {"t", 1},
          {"u", 1},
          {"v", 1},
          {"w", 1},
          {"x", 1},
          {"y", 1},
          {"z", 1}}},
        {"\t\r\n  \x01", false, {}},
        {"", false, {}},
        {repeated, false, {{"x", kTextWordMaxCount}}},
    };
    for (const Case& c : cases) {
        // The message is cut to 40 characters, as the repeated text alone is 140000 bytes long.
        EXPECT_EQ(Split(c.text, c.wildcards), c.expected) << c.text.substr(0, 40);
    }
}

TEST(TextIndexWords, TheWholeLengthIsRead) {
    // A text is its bytes, not a zero-terminated string: a word after a zero byte and one
    // that ends exactly at the last byte both count.
    const std::string text("one\0two three", 13);
    // Byte 0 is dropped without ending the word, so "one" and "two" join.
    EXPECT_EQ(Split(text, false), (Words{{"one"
                                          "two",
                                          1},
                                         {"three", 1}}));
    // The 9-byte view stops after the "t" of "three" although the string goes on, so reading past
    // the view would give the whole word.
    EXPECT_EQ(Split(std::string_view(text).substr(0, 9), false), (Words{{"onetwo", 1}, {"t", 1}}));
}

TEST(TextIndexWords, WordsCompareUnderTheListsLocale) {
    const EngineLocale german{1031, 0};
    if (!IsLocaleInstalled(german)) GTEST_SKIP() << "no German collation";
    // U with diaeresis in windows-1252 (octal 334 upper case, 374 lower case).
    EXPECT_EQ(Split("\334ber \374ber \334BER", false, german), (Words{{"\334ber", 3}}));
}

// The rule word by word: search the list, count up or add. The splitter gathers a text's
// words before it fills the list and must end with the same items, spellings and counts.
void SplitWordByWord(std::string_view text, TLanguageStringList& words, const TCharSet& space,
                     const TCharSet& include) {
    // Wildcards are left out here, so its results match ExtractTextWords only with that option
    // off.
    words.Clear();
    std::string word;
    const auto add = [&] {
        if (word.empty()) return;
        // The lookup goes through the list itself, so its locale decides which spellings are equal
        // and the stored one stays as first added.
        const int index = words.IndexOf(word);
        if (index >= 0) {
            words.SetObject(index, std::min(words.Objects(index) + 1, kTextWordMaxCount));
        } else {
            words.Add(word, 1);
        }
        word.clear();
    };
    for (const char c : text) {
        // The space set is asked first, as in the cutter, so a byte in both sets ends the word.
        if (space.Contains(uint8_t(c))) {
            // Clears the word as well, so separators in a row find it empty and add nothing.
            add();
        } else if (include.Contains(uint8_t(c)) && c != 0 && word.size() < kTextWordMaxLength) {
            word.push_back(c);
        }
    }
    // The last word has no separator after it when the text ends in a letter.
    add();
}

TEST(TextIndexWords, GatheringAgreesWithWordByWord) {
    const DefaultRules rules;
    // Spellings differ by case or diaeresis, so which of them merge depends on the locale; both
    // implementations have to agree on it.
    const char* vocabulary[] = {"Alpha",   "alpha", "ALPHA", "beta", "Beta", "\334ber",
                                "\374ber", "uber",  "gamma", "a",    "zeta"};
    // A fixed seed, and the engine's output taken with % instead of a library distribution, give
    // the same texts on every platform.
    std::mt19937 random(11);
    for (const EngineLocale locale : {kAnsiStandard, EngineLocale{1031, 0}}) {
        if (!IsLocaleInstalled(locale)) continue;
        // Both settings matter because gathering takes another path for an unsorted list, putting
        // the merged words back in order of meeting.
        for (const bool sorted : {true, false}) {
            for (int round = 0; round < 20; ++round) {
                std::string text;
                // 60 draws from 11 spellings guarantee repeats in every text.
                for (int i = 0; i < 60; ++i) {
                    text += vocabulary[random() % std::size(vocabulary)];
                    // Picks one of the three characters of the literal; by the default rules each
                    // of them ends a word.
                    text += " ,-"[random() % 3];
                }
                TLanguageStringList gathered, expected;
                gathered.Locale = expected.Locale = locale;
                gathered.SetSorted(sorted);
                expected.SetSorted(sorted);
                ExtractTextWords(text, gathered, rules.space, rules.include, true, false);
                SplitWordByWord(text, expected, rules.space, rules.include);
                // ASSERT stops the test on a mismatch, so the loop does not index past the shorter
                // list.
                ASSERT_EQ(gathered.Count(), expected.Count()) << text;
                for (int i = 0; i < expected.Count(); ++i) {
                    EXPECT_EQ(gathered.Strings(i), expected.Strings(i)) << text;
                    EXPECT_EQ(gathered.Objects(i), expected.Objects(i)) << text;
                }
                // The flag is switched off while the gathered words are appended, so this checks
                // that it is put back.
                EXPECT_EQ(gathered.Sorted(), sorted);
            }
        }
    }
}

TEST(TextIndexWords, UnsortedListsCountToo) {
    const DefaultRules rules;
    TLanguageStringList words;
    ExtractTextWords("b A a B c", words, rules.space, rules.include, true, false);
    EXPECT_EQ(words.Count(), 3);
    // "b" is met before "A" and stays first; "a" and "B" only raise the counts of the spellings
    // already there.
    EXPECT_EQ(words.Strings(0), "b");
    EXPECT_EQ(words.Objects(0), 2);
    EXPECT_EQ(words.Strings(1), "A");
    EXPECT_EQ(words.Objects(1), 2);
}

TEST(TextIndexWords, DefaultRules) {
    const DefaultRules rules;
    EXPECT_EQ(rules.stopWords.Count(), 22);
    int index = 0;
    // The list holds "THE" and "WHICH", so finding other spellings shows that the lookup ignores
    // case.
    EXPECT_TRUE(rules.stopWords.Find("the", index));
    EXPECT_TRUE(rules.stopWords.Find("Which", index));
    EXPECT_FALSE(rules.stopWords.Find("there", index));

    std::string expectedSpace;
    for (char c = 1; c <= 32; ++c) expectedSpace.push_back(c);
    expectedSpace += "*+,-./:;<=>\\`";
    EXPECT_EQ(CharSetToString(rules.space), expectedSpace);

    // Written in byte order, as CharSetToString returns members: digits, capitals, the underscore
    // (95), then small letters.
    std::string expectedInclude = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    for (int c = 128; c <= 254; ++c) expectedInclude.push_back(char(c));
    EXPECT_EQ(CharSetToString(rules.include), expectedInclude);
    // None of these belongs to either set, so the splitter drops them without ending a word.
    for (char c : std::string("'()!?[]\x7f\xff")) {
        EXPECT_FALSE(rules.space.Contains(uint8_t(c))) << int(uint8_t(c));
        EXPECT_FALSE(rules.include.Contains(uint8_t(c))) << int(uint8_t(c));
    }
}

TEST(TextIndexWords, CharSetStrings) {
    // Members come back by value, not in the order they were given.
    EXPECT_EQ(CharSetToString(StringToCharSet("zyxa")), "axyz");
    // The length is given because the text begins with a zero byte, which the set takes in but the
    // returned string leaves out.
    EXPECT_EQ(CharSetToString(StringToCharSet(std::string("\0\xff\x01", 3))), "\x01\xff");
    EXPECT_EQ(CharSetToString(TCharSet{}), "");
    TCharSet all;
    for (int c = 0; c < 256; ++c) all.Include(uint8_t(c));
    const std::string members = CharSetToString(all);
    // Only byte 0 is lost on the way through a string: 255 of 256 values remain, and including 0
    // again restores the set.
    EXPECT_EQ(members.size(), 255u);
    TCharSet back = StringToCharSet(members);
    EXPECT_FALSE(back.Contains(0));
    back.Include(0);
    EXPECT_EQ(back, all);
}

TEST(TextIndexWords, CharSetStoredFormOfAnyLength) {
    TCharSet set;
    set.Include('A');  // 65: byte 8, bit 1
    // 255 is bit 7 of byte 31, the last bit of the stored form.
    set.Include(255);
    EXPECT_EQ(set.Bytes()[8], 0x02);
    EXPECT_EQ(set.Bytes()[31], 0x80);

    const std::vector<uint8_t> stored(set.Bytes().begin(), set.Bytes().end());
    EXPECT_EQ(TCharSet::FromBytes(stored), set);
    std::vector<uint8_t> longer = stored;
    // The extra bytes are all ones, so any that were taken into the set would make the comparison
    // fail.
    longer.resize(40, 0xFF);
    EXPECT_EQ(TCharSet::FromBytes(longer), set);
    // Nine bytes reach up to value 71, so "A" (65) is kept and 255 is lost.
    const std::vector<uint8_t> shorter(stored.begin(), stored.begin() + 9);
    TCharSet onlyA;
    onlyA.Include('A');
    EXPECT_EQ(TCharSet::FromBytes(shorter), onlyA);
    EXPECT_EQ(TCharSet::FromBytes({}), TCharSet{});
}

TEST(TextIndexWords, SameLocaleStringLists) {
    // The lists are left unsorted, so "b", "a" keeps its order and can differ from "a", "b" by
    // position alone.
    const auto list = [](std::initializer_list<const char*> items) {
        TLanguageStringList l;
        for (const char* item : items) l.Add(item);
        return l;
    };
    const TLanguageStringList ab = list({"a", "b"}), AB = list({"A", "B"}), ba = list({"b", "a"}),
                              a = list({"a"});
    struct Case {
        const TLanguageStringList* left;
        const TLanguageStringList* right;
        bool same;
    };
    const Case cases[] = {
        {nullptr, nullptr, true}, {&ab, nullptr, false}, {nullptr, &ab, false},
        {&ab, &AB, true},         {&ab, &ba, false},     {&ab, &a, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameLocaleStringLists(kAnsiStandard, c.left, c.right), c.same);
}

TEST(TextIndexWords, SplitAtSpacesAndSplitFirst) {
    const std::pair<std::string, std::vector<std::string>> spaces[] = {
        {"a b c", {"a", "b", "c"}}, {"a  b", {"a", "", "b"}}, {"abc", {"abc"}}, {"", {""}},
        {" a ", {"", "a", ""}},
    };
    // Starts with a leftover piece to show that SplitAtSpaces replaces the contents.
    std::vector<std::string> pieces{"stale"};
    for (const auto& [text, expected] : spaces) {
        SplitAtSpaces(text, pieces);
        EXPECT_EQ(pieces, expected) << '"' << text << '"';
    }

    // Text, expected first part, expected rest. For "a,b,c" only the first comma splits and the
    // second stays in the rest.
    const std::tuple<std::string, std::string, std::string> firsts[] = {
        {"a,b,c", "a", "b,c"}, {"abc", "abc", ""}, {",x", "", "x"}, {"", "", ""}};
    for (const auto& [text, first, rest] : firsts) {
        std::string remaining = text, piece = "stale";
        SplitFirst(remaining, ',', piece);
        EXPECT_EQ(piece, first) << text;
        EXPECT_EQ(remaining, rest) << text;
    }
}

}  // namespace
}  // namespace ostrim
