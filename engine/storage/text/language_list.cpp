/*
 * Answers lookups on one constant table of languages by name, by language id or by position. Names
 * and ids each go through their own front-to-back scan, which gives a position or -1, and the
 * public functions turn that into a flag, an id, a sort id or a code page. The sort orders are not
 * stored in the table: they follow from an entry's position, so the order of the entries is part
 * of the contract. The table is a compile-time constant that no function here changes, so the
 * calls may come in any order.
 */
#include "language_list.h"

#include "string_utils.h"

namespace ostrim {

namespace {

// Builds one row at compile time, packing the two id parts as sub * 1024 + primary: German
// (Standard) is 1 * 1024 + 7 = 1031. The row keeps only a view of the name, which is sound because
// the rows pass string literals.
constexpr LanguageEntry L(std::string_view name, uint8_t primary, uint8_t sub, uint16_t codePage) {
    return {name, MakeLanguageId(primary, sub), codePage};
}

// Positions carry meaning: the German rows must stay at 48 to 52, where HasPhoneBookOrder expects
// them, so a row inserted above them means moving those constants too. With more rows than
// kLanguageCount the array does not compile, but with fewer it does, ending in blank entries with
// id 0. Names are lookup keys, so correcting a spelling such as "Ukranian" would stop the old name
// from being found.
constexpr std::array<LanguageEntry, kLanguageCount> kLanguages{{
    L("ANSI Standard", 0, 0, 1252),
    L("Afrikaans", 54, 1, 1252),
    L("Albanian", 28, 1, 1250),
    L("Arabic (Saudi Arabia)", 1, 1, 1256),
    L("Arabic (Iraq)", 1, 2, 1256),
    L("Arabic (Egypt)", 1, 3, 1256),
    L("Arabic (Libya)", 1, 4, 1256),
    L("Arabic (Algeria)", 1, 5, 1256),
    L("Arabic (Morocco)", 1, 6, 1256),
    L("Arabic (Tunisia)", 1, 7, 1256),
    L("Arabic (Oman)", 1, 8, 1256),
    L("Arabic (Yemen)", 1, 9, 1256),
    L("Arabic (Syria)", 1, 10, 1256),
    L("Arabic (Jordan)", 1, 11, 1256),
    L("Arabic (Lebanon)", 1, 12, 1256),
    L("Arabic (Kuwait)", 1, 13, 1256),
    L("Arabic (U.A.E)", 1, 14, 1256),
    L("Arabic (Bahrain)", 1, 15, 1256),
    L("Arabic (Qatar)", 1, 16, 1256),
    L("Basque", 45, 1, 1252),
    L("Belarusian", 35, 1, 1251),
    L("Bulgarian", 2, 1, 1251),
    L("Catalan", 3, 1, 1252),
    L("Croatian", 26, 1, 1250),
    L("Czech", 5, 1, 1250),
    L("Danish", 6, 1, 1252),
    L("Dutch (Standard)", 19, 1, 1252),
    L("Dutch (Belgian)", 19, 2, 1252),
    L("English (USA)", 9, 1, 1252),
    L("English (UK)", 9, 2, 1252),
    L("English (Australian)", 9, 3, 1252),
    L("English (Canadian)", 9, 4, 1252),
    L("English (New Zealand)", 9, 5, 1252),
    L("English (Irish)", 9, 6, 1252),
    L("English (South Africa)", 9, 7, 1252),
    L("English (Jamaica)", 9, 8, 1252),
    L("English (Caribbean)", 9, 9, 1252),
    L("English (Belize)", 9, 10, 1252),
    L("English (Trinidad)", 9, 11, 1252),
    L("Estonian", 37, 1, 1257),
    L("Faeroese", 56, 1, 1252),
    L("Farsi", 41, 1, 1256),
    L("Finnish", 11, 1, 1252),
    L("French (Standard)", 12, 1, 1252),
    L("French (Belgian)", 12, 2, 1252),
    L("French (Canadian)", 12, 3, 1252),
    L("French (Swiss)", 12, 4, 1252),
    L("French (Luxembourg)", 12, 5, 1252),
    L("German (Standard)", 7, 1, 1252),
    L("German (Swiss)", 7, 2, 1252),
    L("German (Austrian)", 7, 3, 1252),
    L("German (Luxembourg)", 7, 4, 1252),
    L("German (Liechtenstein)", 7, 5, 1252),
    L("Greek", 8, 1, 1253),
    L("Hebrew", 13, 1, 1255),
    L("Hungarian", 14, 1, 1250),
    L("Icelandic", 15, 1, 1252),
    L("Indonesian", 33, 1, 1252),
    L("Italian (Standard)", 16, 1, 1252),
    L("Italian (Swiss)", 16, 2, 1252),
    L("Latvian", 38, 1, 1257),
    L("Lithuanian", 39, 1, 1257),
    L("Norwegian (Bokmal)", 20, 1, 1252),
    L("Norwegian (Nynorsk)", 20, 2, 1252),
    L("Polish", 21, 1, 1250),
    L("Portuguese (Standard)", 22, 2, 1252),
    L("Portuguese (Brazilian)", 22, 1, 1252),
    L("Romanian", 24, 1, 1250),
    L("Russian", 25, 1, 1251),
    L("Serbian (Latin)", 26, 2, 1250),
    L("Serbian (Cyrillic)", 26, 3, 1251),
    L("Slovak", 27, 1, 1250),
    L("Slovenian", 36, 1, 1250),
    L("Spanish (Castilian)", 10, 1, 1252),
    L("Spanish (Mexican)", 10, 2, 1252),
    L("Spanish (Modern)", 10, 3, 1252),
    L("Spanish (Guatemala)", 10, 4, 1252),
    L("Spanish (Costa Rica)", 10, 5, 1252),
    L("Spanish (Panama)", 10, 6, 1252),
    L("Spanish (Dominican Republic)", 10, 7, 1252),
    L("Spanish (Venezuela)", 10, 8, 1252),
    L("Spanish (Colombia)", 10, 9, 1252),
    L("Spanish (Peru)", 10, 10, 1252),
    L("Spanish (Argentina)", 10, 11, 1252),
    L("Spanish (Ecuador)", 10, 12, 1252),
    L("Spanish (Chile)", 10, 13, 1252),
    L("Spanish (Uruguay)", 10, 14, 1252),
    L("Spanish (Paraguay)", 10, 15, 1252),
    L("Spanish (Bolivia)", 10, 16, 1252),
    L("Spanish (El Salvador)", 10, 17, 1252),
    L("Spanish (Honduras)", 10, 18, 1252),
    L("Spanish (Nicaragua)", 10, 19, 1252),
    L("Spanish (Puerto Rico)", 10, 20, 1252),
    L("Swedish (Standard)", 29, 1, 1252),
    L("Swedish (Finland)", 29, 2, 1252),
    L("Thai", 30, 1, 874),
    L("Turkish", 31, 1, 1254),
    L("Ukranian", 34, 1, 1251),
    L("Vietnamese", 42, 1, 1258),
}};

// The shared scan behind IsLanguageName and LanguageIdByName. Only ASCII case is ignored; spaces
// and parentheses must match.
int IndexOfName(std::string_view name) noexcept {
    for (size_t i = 0; i < kLanguages.size(); ++i)
        if (SameTextIgnoringAsciiCase(kLanguages[i].Name, name)) return int(i);
    // No row has a negative position, so -1 cannot be mistaken for the row at 0, "ANSI Standard".
    return -1;
}

// Takes a position, not a language id. The -1 of a failed lookup falls below the range and gives
// false, so callers can pass the result of LanguageIndexOf unchecked.
bool HasPhoneBookOrder(int position) noexcept {
    return position >= kFirstGermanPosition && position <= kLastGermanPosition;
}

}  // namespace

// Hands out the table itself, not a copy, so the reference and the names in it stay valid for the
// whole program.
const std::array<LanguageEntry, kLanguageCount>& LanguageList() noexcept {
    return kLanguages;
}

// Tells an unknown name from "ANSI Standard", which LanguageIdByName cannot do because both give 0
// there.
bool IsLanguageName(std::string_view name) noexcept {
    return IndexOfName(name) >= 0;
}

uint16_t LanguageIdByName(std::string_view name) noexcept {
    int i = IndexOfName(name);
    // The test on i must come before the indexing, since -1 would read outside the array.
    return i < 0 ? 0 : kLanguages[i].LanguageId;
}

bool IsSortOrderName(uint16_t languageId, std::string_view name) noexcept {
    // The default order is accepted before the language is looked up, so it holds even for an id
    // that is not in the table.
    if (SameTextIgnoringAsciiCase(name, kDefaultOrderName)) return true;
    return HasPhoneBookOrder(LanguageIndexOf(languageId)) &&
           SameTextIgnoringAsciiCase(name, kGermanPhoneBookOrderName);
}

uint16_t SortIdByName(uint16_t languageId, std::string_view name) noexcept {
    // Both conditions are needed: 1031 with the phone-book name gives 1, while 1033 with the same
    // name gives 0. A result of 0 therefore does not prove the name valid; IsSortOrderName answers
    // that.
    return HasPhoneBookOrder(LanguageIndexOf(languageId)) &&
                   SameTextIgnoringAsciiCase(name, kGermanPhoneBookOrderName)
               ? kGermanPhoneBookSortId
               : 0;
}

// Compares the full id, sublanguage included: 1031 gives 48 and 5127 gives 52, though both have
// primary 7.
int LanguageIndexOf(uint16_t languageId) noexcept {
    for (size_t i = 0; i < kLanguages.size(); ++i)
        if (kLanguages[i].LanguageId == languageId) return int(i);
    return -1;
}

void FillSortOrderNames(int position, std::vector<std::string>& list) {
    // Whatever the caller's list held is dropped, so one vector can be reused between languages.
    list.clear();
    list.emplace_back(kDefaultOrderName);
    // The default order stays first and the phone-book name, if present, second. A position
    // outside the table is harmless, as it is only compared with the German range.
    if (HasPhoneBookOrder(position)) list.emplace_back(kGermanPhoneBookOrderName);
}

// Only the language decides; the sort id is ignored, so both German orders share 1252.
uint16_t LocaleCodePage(EngineLocale locale) noexcept {
    int i = LanguageIndexOf(locale.LanguageId);
    return i < 0 ? 0 : kLanguages[i].CodePage;
}

}  // namespace ostrim
