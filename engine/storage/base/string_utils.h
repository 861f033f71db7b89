// Character-level string routines shared by the whole engine: the text functions behind
// TRIM, POS, OCCURS and REPLACE, unsigned byte comparison, and short-string helpers.
// Table strings are single-byte, so positions and lengths count bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrim {

// In place on a zero-terminated text: every leading, trailing, or leading and trailing
// occurrence of c goes.
void TrimCharLeft(char* text, char c) noexcept;
void TrimCharRight(char* text, char c) noexcept;
void TrimCharBoth(char* text, char c) noexcept;

// Without the blanks and control characters (every byte up to ' ') at either end, as
// names and folders are compared.
constexpr std::string_view TrimBlanks(std::string_view s) noexcept {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// 1-based position of the first occurrence; 0 when absent or when sub is empty.
int32_t StrPosition(std::string_view sub, std::string_view text) noexcept;
// Non-overlapping occurrences counted from the left; 0 for an empty sub.
int32_t StrOccurrences(std::string_view sub, std::string_view text) noexcept;
// The length of text once every occurrence of search is replaced.
int32_t ReplacedLength(std::string_view search, std::string_view replacement,
                       std::string_view text) noexcept;
// Destination receives text with every non-overlapping occurrence of search, from the
// left, replaced; an empty search, or one equal to the replacement, copies the text.
void StrReplaceAll(std::string_view search, std::string_view replacement, std::string_view text,
                   std::string& destination);

// Names, extensions and file masks were compared by the user's locale; they are ASCII
// where it matters, so ASCII folding gives one answer on every machine.
constexpr char AsciiUpperCase(char c) noexcept {
    return c >= 'a' && c <= 'z' ? char(c - 32) : c;
}
bool SameTextIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// -1, 0 or 1 over count unsigned bytes, the sign inverted when reverse is set. A null
// left operand is greater than anything.
int CompareBytes(const void* left, const void* right, size_t count, bool reverse = false) noexcept;

// Short-string helpers: results never exceed 255 characters.
std::string PadLeftChars(std::string_view text, size_t width, char fill);
std::string_view LeftChars(std::string_view text, size_t n) noexcept;
std::string_view RightChars(std::string_view text, size_t n) noexcept;
// 1-based start of the last occurrence, trying start positions from the text's length
// down to 1; 0 when absent.
int32_t LastPosition(std::string_view sub, std::string_view text) noexcept;

std::string RemoveLineBreaks(std::string_view text);
// Scans from the end: wherever two equal quote characters stand side by side one of them
// goes and the pair is skipped. Quote '"' treats double quotes only, '\'' single quotes
// only, any other value both.
std::string UndoubleQuotes(char quote, std::string_view text);

}  // namespace ostrim
