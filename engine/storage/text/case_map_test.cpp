/*
 * Checks the case tables and code pages against expected bytes and against ICU's own answers. Most
 * tests pass a locale and a few rows to one helper, which looks each byte up in that locale's two
 * tables; the rest compare whole tables, map a buffer in place or walk the language list. The
 * tables are shared by the process and filled on demand, so no test needs set-up or a fixed order.
 */
#include "case_map.h"

#include <gtest/gtest.h>

#include <string>

#include "code_page.h"
#include "language_list.h"

namespace ostrim {
namespace {

struct CaseCase {
    uint8_t Byte;
    uint8_t Upper;
    uint8_t Lower;
};

void ExpectCaseTables(EngineLocale locale, std::initializer_list<CaseCase> cases) {
    const CaseTable& upper = UpperCaseTable(locale);
    const CaseTable& lower = LowerCaseTable(locale);
    for (const CaseCase& c : cases) {
        // Without the cast a uint8_t would print as a character, not as a hex number.
        SCOPED_TRACE(testing::Message() << "byte " << std::hex << int(c.Byte));
        EXPECT_EQ(upper[c.Byte], c.Upper);
        EXPECT_EQ(lower[c.Byte], c.Lower);
    }
}

TEST(CaseMap, Windows1252) {
    ExpectCaseTables(kAnsiStandard, {
                                        {'a', 'A', 'a'},
                                        {'A', 'A', 'a'},
                                        {'1', '1', '1'},
                                        {0, 0, 0},
                                        {0xE9, 0xC9, 0xE9},  // é
                                        {0xC9, 0xC9, 0xE9},  // É
                                        {0xFF, 0x9F, 0xFF},  // ÿ and Ÿ
                                        {0x9A, 0x8A, 0x9A},  // š and Š
                                        {0xDF, 0xDF, 0xDF},  // ß has no one-letter capital
                                        {0xB5, 0xB5, 0xB5},  // µ: its capital is not in 1252
                                    });
}

// The built-in windows-1252 tables are the ones ICU would give, byte for byte.
TEST(CaseMap, BuiltInWindows1252IsWhatIcuGives) {
    // Built afresh through ICU, since FindCodePageTables answers 1252 from the compiled-in tables.
    const CodePageTables icu = BuildCodePageFromIcu(1252);
    const CodePageTables* builtIn = FindCodePageTables(1252);
    ASSERT_NE(builtIn, nullptr);
    // Without a converter the ICU side would fall back to Latin-1, and the comparisons below would
    // mean nothing.
    ASSERT_TRUE(icu.Available);
    EXPECT_TRUE(builtIn->Available);
    EXPECT_EQ(builtIn->CodePage, icu.CodePage);
    EXPECT_EQ(builtIn->ToUnicode, icu.ToUnicode);
    EXPECT_EQ(builtIn->Upper, icu.Upper);
    EXPECT_EQ(builtIn->Lower, icu.Lower);
    // Compares addresses: language 0 must be served the very same object, not an equal one.
    EXPECT_EQ(&CodePageTablesFor(kAnsiStandard), builtIn);
}

TEST(CaseMap, TurkishIsNotLinguistic) {
    // The dotless and dotted letters do not round-trip: 0xFD goes up to 'I', which comes down to
    // 'i', not 0xFD.
    ExpectCaseTables({1055, 0}, {
                                    {'i', 'I', 'i'},
                                    {'I', 'I', 'i'},
                                    {0xFD, 'I', 0xFD},   // ı
                                    {0xDD, 0xDD, 'i'},   // İ
                                    {0xFE, 0xDE, 0xFE},  // ş
                                });
}

TEST(CaseMap, Greek) {
    // Both sigmas share one capital: 0xF2 goes up to 0xD3, which comes down to 0xF3.
    ExpectCaseTables({1032, 0}, {
                                    {0xE1, 0xC1, 0xE1},  // α
                                    {0xDC, 0xA2, 0xDC},  // ά
                                    {0xA2, 0xA2, 0xDC},  // Ά
                                    {0xF3, 0xD3, 0xF3},  // σ
                                    {0xF2, 0xD3, 0xF2},  // ς
                                    {0xD3, 0xD3, 0xF3},  // Σ
                                });
}

TEST(CaseMap, Cyrillic) {
    ExpectCaseTables({1049, 0}, {{0xFF, 0xDF, 0xFF}, {0xC0, 0xC0, 0xE0}, {'q', 'Q', 'q'}});
}

TEST(CaseMap, MapsTheBufferInPlace) {
    // Split after \xDF because a hex escape takes in every hex digit that follows, and 'e' is one.
    std::string text(
        "Stra\xDF"
        "e 1");
    // The extra byte is the string's terminator, which must stay zero.
    UpperCaseLocale(kAnsiStandard, text.data(), text.size() + 1);
    EXPECT_EQ(text,
              "STRA\xDF"
              "E 1");
    LowerCaseLocale(kAnsiStandard, text.data(), text.size() + 1);
    EXPECT_EQ(text,
              "stra\xDF"
              "e 1");
    // Only the given bytes change.
    std::string part("abcd");
    UpperCaseLocale(kAnsiStandard, part.data(), 2);
    EXPECT_EQ(part, "ABcd");
}

TEST(CaseMap, LanguageZeroMapsLikeEnglishWhateverTheSortId) {
    // CodePageTablesFor remembers its last answer by language alone, so the sort id must not
    // affect the tables.
    const CaseTable& english = UpperCaseTable({1033, 0});
    EXPECT_EQ(UpperCaseTable(kAnsiStandard), english);
    EXPECT_EQ(UpperCaseTable({0, 5}), english);
    EXPECT_EQ(LowerCaseTable({0, 5}), LowerCaseTable({1033, 0}));
}

TEST(CodePage, EveryLanguageHasItsCodePage) {
    for (const LanguageEntry& e : LanguageList()) {
        const CodePageTables* t = FindCodePageTables(e.CodePage);
        ASSERT_NE(t, nullptr) << e.Name;
        EXPECT_TRUE(t->Available) << e.Name;
    }
    // Undefined bytes keep characters of their own.
    const CodePageTables& greek = CodePageTablesFor({1032, 0});
    // A byte the converter rejects becomes 0xF700 plus its value, here 0xF7D2 and 0xF7FF.
    EXPECT_NE(greek.ToUnicode[0xD2], greek.ToUnicode[0xFF]);
    EXPECT_EQ(greek.ToUnicode[0xE1], u'α');
}

}  // namespace
}  // namespace ostrim
