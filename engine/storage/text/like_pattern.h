// SQL LIKE over table strings.
#pragma once

#include "engine_locale.h"

namespace ostrim {

// '%' matches any run of characters including none, '_' exactly one character, and any
// other pattern character one value character that compares equal under the locale
// (case-sensitive, non-spacing marks ignored; bytes for language 0). No escape
// character. Value and pattern are zero-terminated.
bool MatchLikePattern(EngineLocale locale, const char* value, const char* pattern);

}  // namespace ostrim
