// The fixed list of locale names the engine accepts, with their Windows language ids and
// the ANSI code page their table strings are stored in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_locale.h"

namespace ostrim {

struct LanguageEntry {
    std::string_view Name;
    uint16_t LanguageId;
    uint16_t CodePage;  // the Windows ANSI code page, 874 or 1250..1258
};

inline constexpr size_t kLanguageCount = 99;
// Positions of the five German languages, the only ones with a second sort-order name.
inline constexpr int kFirstGermanPosition = 48;
inline constexpr int kLastGermanPosition = 52;

inline constexpr std::string_view kDefaultOrderName = "Default Order";
inline constexpr std::string_view kGermanPhoneBookOrderName = "German Phone Book Order";

constexpr uint16_t MakeLanguageId(uint8_t primary, uint8_t sub) noexcept {
    return uint16_t(sub * 1024 + primary);
}
constexpr uint32_t MakeLocaleId(uint16_t languageId, uint16_t sortId) noexcept {
    return (uint32_t(sortId) << 16) | languageId;
}

const std::array<LanguageEntry, kLanguageCount>& LanguageList() noexcept;

bool IsLanguageName(std::string_view name) noexcept;
// 0 when no entry has that name.
uint16_t LanguageIdByName(std::string_view name) noexcept;
bool IsSortOrderName(uint16_t languageId, std::string_view name) noexcept;
// The Windows sort id of a German language's phone-book order, which the collators take.
inline constexpr uint16_t kGermanPhoneBookSortId = 1;
// The sort id of a sort-order name of the language: the phone-book order of the German
// languages has its own, every other name (the default order) 0, as does a name the
// language does not have.
uint16_t SortIdByName(uint16_t languageId, std::string_view name) noexcept;
// Position of the first entry with that id, -1 when none.
int LanguageIndexOf(uint16_t languageId) noexcept;
void FillSortOrderNames(int position, std::vector<std::string>& list);

// The code page of a locale's strings: windows-1252 for language 0; 0 for a language
// that is not in the list.
uint16_t LocaleCodePage(EngineLocale locale) noexcept;

}  // namespace ostrim
