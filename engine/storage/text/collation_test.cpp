#include "collation.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "case_map.h"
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

// Characters that tempt the ASCII shortcuts: letters that join into contractions in some
// locale (ch, ll, cs, dz, aa, lj, ...), digits, punctuation, the ignorable controls, the
// middle dot of l-dot-l, combining marks of windows-1258 and a few other bytes.
std::string RandomText(std::mt19937& rng, size_t maxLength) {
    static constexpr char kAsciiChars[] =
        "aAcChHlLnNsSzZdDgGjJoOuUyYeEtTrRiIbxXw09 -_.,'!~\x01\x1F\x7F\0";
    static constexpr std::string_view kAscii(kAsciiChars, sizeof kAsciiChars - 1);
    static constexpr std::string_view kOther =
        "\xB7\xCC\xEC\xDE\xD2\xF2\xE4\xC4\xF6\xFC\xDF\xE5\xF1\xFD\xE1\xE9";
    // Half the texts are all ASCII, so long runs reach the bulk passes.
    const uint32_t otherShare = rng() % 2 == 0 ? 0 : 1 + rng() % 4;
    std::string text(rng() % (maxLength + 1), ' ');
    for (char& c : text) {
        const uint32_t pick = rng() % 16;
        if (pick < otherShare)
            c = rng() % 4 == 0 ? char(0x80 + rng() % 0x80) : kOther[rng() % kOther.size()];
        else if (pick < 12)
            c = char(0x20 + rng() % 0x5F);
        else
            c = kAscii[rng() % kAscii.size()];
    }
    return text;
}

// A neighbour of a text: a changed, inserted or dropped character, changed case, a cut or
// a longer tail, so the texts share prefixes of every length.
std::string Neighbour(std::mt19937& rng, std::string text) {
    const size_t at = text.empty() ? 0 : rng() % text.size();
    switch (rng() % 6) {
        case 0:
            if (!text.empty()) text[at] = RandomText(rng, 1).append(1, 'q')[0];
            break;
        case 1:
            text.insert(at, RandomText(rng, 2));
            break;
        case 2:
            if (!text.empty()) text.erase(at, 1);
            break;
        case 3:
            for (char& c : text)
                if (rng() % 3 == 0)
                    c = char(std::isupper(uint8_t(c)) ? std::tolower(c) : std::toupper(c));
            break;
        case 4:
            text.resize(at);
            break;
        default:
            text += RandomText(rng, 4);
            break;
    }
    return text;
}

TEST(Collation, ShortcutsGiveTheAnswersOfTheFullComparison) {
    const EngineLocale locales[] = {
        kAnsiStandard,  kGerman,   kGermanPhoneBook, kSpanishTraditional,
        kSpanishModern, {1029, 0},  // Czech
        {1038, 0},                  // Hungarian
        {1030, 0},                  // Danish
        {1050, 0},                  // Croatian
        {1063, 0},                  // Lithuanian
        {1066, 0},                  // Vietnamese, windows-1258 with combining marks
        {1054, 0},                  // Thai
        kSwedish,       kTurkish,  kGreek,
    };
    std::mt19937 rng(20261216);
    for (EngineLocale locale : locales) {
        for (int round = 0; round < 3000; ++round) {
            const std::string left = RandomText(rng, 48);
            const std::string right = rng() % 4 == 0 ? RandomText(rng, 48) : Neighbour(rng, left);
            const uint16_t lengths[] = {0, uint16_t(1 + rng() % 56)};
            for (uint16_t length : lengths) {
                // Fixed buffers, as keys hold them, zero past the text.
                std::string l = left, r = right;
                if (length != 0) {
                    l.resize(std::max<size_t>(l.size(), length), '\0');
                    r.resize(std::max<size_t>(r.size(), length), '\0');
                }
                for (bool ci : {false, true}) {
                    const int fast = CompareLocaleStrings(locale, l, r, length, ci);
                    const int full = CompareLocaleStringsWithoutShortcuts(locale, l, r, length, ci);
                    ASSERT_EQ(fast, full)
                        << locale.LanguageId << "/" << locale.SortId << " '" << l << "' vs '" << r
                        << "' length " << length << (ci ? " case-insensitive" : "");
                    if (length == 0) {
                        ASSERT_EQ(CompareLocaleStrings(locale, l.c_str(), r.c_str(), 0, ci), full);
                    }
                }
            }
        }
    }
}

// Pairs the shortcuts must hand to the collator: contractions across ASCII letters, a
// letter joined by a following mark, ties that only case breaks.
TEST(Collation, ShortcutsLeaveJoinedCharactersToTheCollator) {
    constexpr EngineLocale kCzech{1029, 0};
    constexpr EngineLocale kDanish{1030, 0};
    EXPECT_EQ(CompareLocaleStrings(kCzech, "hz", "chab", 0, false), -1);  // ch follows h
    EXPECT_EQ(CompareLocaleStrings(kCzech, "ci", "ch", 0, true), -1);
    EXPECT_EQ(CompareLocaleStrings(kDanish, "aa", "z", 0, false), 1);  // aa is the last letter
    EXPECT_EQ(CompareLocaleStrings(kDanish, "Aab", "ab", 0, true), 1);
    EXPECT_EQ(CompareLocaleStrings(kSpanishTraditional, "llama", "luz", 0, true), 1);
    EXPECT_EQ(CompareLocaleStrings(kGerman, "Abc", "abc", 0, false), 1);
    EXPECT_EQ(CompareLocaleStrings(kGerman, "Abc", "abc", 0, true), 0);
    EXPECT_EQ(CompareLocaleStrings(kGerman, "abc-x", "abc\x01-x", 0, false), 0);  // ignorable
    EXPECT_EQ(CompareLocaleStrings(kAnsiStandard, "StrASSE mit \xC4", "strasse MIT \xE4", 0, true),
              0);
    EXPECT_EQ(CompareLocaleStrings(kAnsiStandard, "abcdefgh[", "ABCDEFGH{", 0, true), -1);
    EXPECT_EQ(CompareLocaleStrings(kAnsiStandard, "abcdefgh`", "ABCDEFGH@", 0, true), 1);
}

// Byte order without case, one byte at a time through the code page's upper-case table.
int ReferenceNoCase(const std::string& left, const std::string& right) {
    const CaseTable& up = UpperCaseTable(kAnsiStandard);
    for (size_t i = 0;; ++i) {
        const uint8_t a = up[uint8_t(left.c_str()[i])], b = up[uint8_t(right.c_str()[i])];
        if (a != b) return a < b ? -1 : 1;
        if (a == 0) return 0;
    }
}

// Two pages, the second unreadable: a text copied to the end of the first ends where
// reading one byte further would fault.
class TGuardedPages {
  public:
    TGuardedPages() {
        void* p =
            mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<char*>(p);
        mprotect(base_ + kPage, kPage, PROT_NONE);
    }
    ~TGuardedPages() { munmap(base_, 2 * kPage); }
    // `slot` 0 ends at the guard page, slot 1 a page's half before it.
    const char* Place(const std::string& text, int slot) {
        char* at = base_ + kPage - (slot == 0 ? 0 : kPage / 2) - text.size() - 1;
        std::memcpy(at, text.c_str(), text.size() + 1);
        return at;
    }

  private:
    static constexpr size_t kPage = 4096;
    char* base_ = nullptr;
};

// Whole texts without case in byte order go sixteen bytes at a time where they can: the
// answers stay those of folding byte by byte, for ASCII and for the upper half's letters,
// wherever in a block the texts part and wherever they lie in memory.
TEST(Collation, WholeTextsWithoutCaseFoldAsTheCaseTable) {
    // Letters of both halves and their capitals, signs next to the letters ('@', '[', '`',
    // '{'), bytes whose case bit alone differs (0x00 and 0x20, 0x80 and 0xA0).
    static constexpr char kCharList[] =
        "aAzZmM@[`{ 09\xE9\xC9\xFF\x9F\x9A\x8A\xDF\xB5\x80\xA0\xE0\xC0\x7F\x01";
    static constexpr std::string_view kChars(kCharList, sizeof kCharList - 1);
    const auto flip = [](char c) {
        const CaseTable& up = UpperCaseTable(kAnsiStandard);
        const CaseTable& low = LowerCaseTable(kAnsiStandard);
        const uint8_t b = uint8_t(c);
        return char(up[b] != b ? up[b] : low[b]);
    };
    TGuardedPages pages;
    std::mt19937 rng(20261217);
    for (size_t at = 0; at < 48; ++at) {
        for (int round = 0; round < 200; ++round) {
            std::string left(at + rng() % 40, 'x');
            for (char& c : left)
                c = rng() % 3 == 0 ? kChars[rng() % kChars.size()] : char('a' + rng() % 26);
            // The same text in other cases up to `at`, then anything.
            std::string right = left;
            for (char& c : right)
                if (rng() % 2 == 0) c = flip(c);
            right.resize(at);
            switch (rng() % 4) {
                case 0:
                    right += left.substr(std::min(at, left.size()));
                    if (at < right.size()) right[at] = kChars[rng() % kChars.size()];
                    break;
                case 1:
                    break;  // a prefix
                case 2:
                    right += left.substr(std::min(at, left.size())) + "q";
                    break;
                default:
                    right += kChars[rng() % kChars.size()];
                    break;
            }
            const int want = ReferenceNoCase(left, right);
            ASSERT_EQ(CompareLocaleStrings(kAnsiStandard, left.c_str(), right.c_str(), 0, true),
                      want)
                << "'" << left << "' vs '" << right << "'";
            for (int slot : {0, 1}) {
                const char* l = pages.Place(left, slot);
                const char* r = pages.Place(right, 1 - slot);
                ASSERT_EQ(CompareLocaleStrings(kAnsiStandard, l, r, 0, true), want)
                    << "'" << left << "' vs '" << right << "' slot " << slot;
                ASSERT_EQ(CompareLocaleStrings(kAnsiStandard, r, l, 0, true), -want);
            }
            // A locale table gives the answers of its collator on the same texts.
            for (EngineLocale locale : {kGerman, kTurkish}) {
                for (bool ci : {true, false}) {
                    const int full =
                        CompareLocaleStringsWithoutShortcuts(locale, left, right, 0, ci);
                    ASSERT_EQ(CompareLocaleStrings(locale, left.c_str(), right.c_str(), 0, ci),
                              full)
                        << locale.LanguageId << ": '" << left << "' vs '" << right << "'";
                    const char* l = pages.Place(left, 0);
                    const char* r = pages.Place(right, 1);
                    ASSERT_EQ(CompareLocaleStrings(locale, l, r, 0, ci), full);
                }
            }
        }
    }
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
