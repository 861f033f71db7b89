// SQL LIKE over table strings, and the file-name mask match of engine file listings.
#pragma once

#include <string_view>

#include "engine_locale.h"

namespace ostrim {

// '%' matches any run of characters including none, '_' exactly one character, and any
// other pattern character one value character that compares equal under the locale
// (case-sensitive, non-spacing marks ignored; bytes for language 0). No escape
// character. Value and pattern are zero-terminated.
bool MatchLikePattern(EngineLocale locale, const char* value, const char* pattern);

// '*' matches any run including none; every other character matches itself without
// regard to ASCII case.
bool MatchesFileMask(std::string_view name, std::string_view mask) noexcept;

}  // namespace ostrim
