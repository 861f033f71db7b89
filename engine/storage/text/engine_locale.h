// A table's locale: the Windows language id and sort id the table was made with.
// Language 0 is "ANSI Standard": byte order, no collation.
#pragma once

#include <cstdint>

namespace ostrim {

struct EngineLocale {
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;

    bool IsByteOrder() const noexcept { return LanguageId == 0; }
    // The Windows locale id: sort id x 65536 + language id.
    uint32_t LocaleId() const noexcept { return (uint32_t(SortId) << 16) | LanguageId; }
    friend bool operator==(const EngineLocale&, const EngineLocale&) = default;
};

inline constexpr EngineLocale kAnsiStandard{};

}  // namespace ostrim
