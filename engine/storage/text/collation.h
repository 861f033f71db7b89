// Comparison of table strings by a table's locale, and the per-locale character order
// maps that key bounds step through.
//
// Language 0 ("ANSI Standard") is plain unsigned byte order and never touches ICU. Any
// other language is compared by an ICU collator opened from its Windows locale id, with
// the table's bytes read through the locale's ANSI code page. Collators are opened once
// per locale and kept for the life of the process.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine_locale.h"

namespace ostrim {

using LanguageCharMap = std::array<uint8_t, 256>;

// -1, 0 or 1. Length 0 compares the whole texts, up to their terminators. Any other
// Length: byte order (language 0) compares exactly Length bytes, on past a terminator
// both texts share; a collator compares at most Length characters of each, up to its
// terminator. Punctuation counts and non-spacing marks do not; case counts unless
// caseInsensitive.
//
// Left and right are zero-terminated; with a Length, Length bytes of each must be
// readable (a key or a field buffer).
int CompareLocaleStrings(EngineLocale locale, const char* left, const char* right, uint16_t length,
                         bool caseInsensitive);
// The same over texts whose readable bytes are known, such as a value shorter than the
// Length asked for: nothing past a view is read, and its bytes past the end count as the
// zeros of a cleared buffer. A view without a terminator ends at its end.
int CompareLocaleStrings(EngineLocale locale, std::string_view left, std::string_view right,
                         uint16_t length, bool caseInsensitive);

// The same answers by the slow road only: byte by byte, and every text of a collated
// locale through its collator. The comparisons above take shortcuts over runs of ASCII
// that must never change an answer; tests hold them to this.
int CompareLocaleStringsWithoutShortcuts(EngineLocale locale, std::string_view left,
                                         std::string_view right, uint16_t length,
                                         bool caseInsensitive);

// -1, 0 or 1: two single characters, case-sensitive, non-spacing marks ignored.
int CompareLocaleChars(EngineLocale locale, char a, char b);

// For every byte its place in the locale's order of single characters: two bytes compare
// equal exactly when their ranks are equal, and otherwise as their ranks do. The identity
// for language 0. Built once per locale; for loops that compare many characters.
const std::array<uint8_t, 256>& LocaleCharRanks(EngineLocale locale);

// Language 0 always; any other locale when it is in the language list, ICU has a
// collator and a converter for it, and its sort id is 0 or one ICU maps to a collation
// of its own (0x10407, the German phone book).
bool IsLocaleInstalled(EngineLocale locale);

// The ICU locale a table locale's strings are compared under; empty for byte order.
std::string IcuLocaleName(EngineLocale locale);

// The process-wide cache of character order maps.
class TLanguageCharMapsList {
  public:
    TLanguageCharMapsList() { maps_.reserve(256); }

    LanguageCharMap GetLanguageCharMap(EngineLocale locale);
    // Engine stop: the maps go with the engine; a restarted one builds them anew.
    void Clear();
    size_t Count();
    // Byte values 0..255 in the order CompareLocaleChars sorts them; a stable sort, so
    // characters the locale treats as equal stay in byte order and the map is the same on
    // every run.
    static LanguageCharMap BuildCharMap(EngineLocale locale);

  private:
    struct Entry {
        EngineLocale Locale;
        LanguageCharMap Map;
    };
    std::mutex mutex_;
    std::vector<Entry> maps_;
};

TLanguageCharMapsList& LanguageCharMapsList();
inline LanguageCharMap GetLanguageCharMap(EngineLocale locale) {
    return LanguageCharMapsList().GetLanguageCharMap(locale);
}

}  // namespace ostrim
