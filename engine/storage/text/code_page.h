// The single-byte ANSI code pages that table strings are stored in: for each one the
// Unicode character of every byte and the case tables built from it.
#pragma once

#include <array>
#include <cstdint>

#include "case_map.h"
#include "engine_locale.h"

namespace ostrim {

struct CodePageTables {
    uint16_t CodePage = 0;
    // False when ICU has no converter for the code page; the tables then treat the bytes
    // as Latin-1 so nothing breaks, but no locale on this code page counts as installed.
    bool Available = false;
    std::array<char16_t, 256> ToUnicode{};
    CaseTable Upper{};
    CaseTable Lower{};
};

// The tables as ICU's converter and case mapping give them: what FindCodePageTables serves,
// windows-1252's built in beforehand.
CodePageTables BuildCodePageFromIcu(uint16_t codePage);
// Null for a code page the engine does not know.
const CodePageTables* FindCodePageTables(uint16_t codePage) noexcept;
// The tables of the locale's code page; windows-1252 for language 0 and for a language
// not in the language list.
const CodePageTables& CodePageTablesFor(EngineLocale locale) noexcept;

}  // namespace ostrim
