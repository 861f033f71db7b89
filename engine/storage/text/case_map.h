// Upper- and lower-casing of table strings by a table's locale.
//
// Table strings are single-byte, in the locale's ANSI code page, so case mapping is a
// 256-byte table per code page. The tables come from Unicode's simple, locale-independent
// mapping: a Turkish 'i' upper-cases to 'I', as the system's default mapping always did.
// Language 0 ("ANSI Standard") maps like English (United States), windows-1252.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine_locale.h"

namespace ostrim {

using CaseTable = std::array<uint8_t, 256>;

// Maps the first `length` bytes of the buffer in place. A terminator inside the buffer
// maps to itself, so passing the length of a zero-terminated text plus one is fine.
void UpperCaseLocale(EngineLocale locale, char* text, size_t length) noexcept;
void LowerCaseLocale(EngineLocale locale, char* text, size_t length) noexcept;

// The tables themselves, for loops that map one byte at a time.
const CaseTable& UpperCaseTable(EngineLocale locale) noexcept;
const CaseTable& LowerCaseTable(EngineLocale locale) noexcept;

}  // namespace ostrim
