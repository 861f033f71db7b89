/*
 * Small text helpers that work on bytes, without regard to multi-byte characters. The trimming
 * functions edit a zero-terminated buffer in place, while the others read string views and return
 * a number, a view into the caller's text or a new string. Positions count from 1, which leaves 0
 * free to mean not found. StrReplaceAll sizes its output through ReplacedLength, which in turn
 * relies on StrOccurrences.
 */
#include "string_utils.h"

#include <algorithm>
#include <cstring>

#include "engine_error.h"

namespace ostrim {

void TrimCharLeft(char* text, char c) noexcept {
    // A zero c would match the terminator and carry the scan below past the end of the text.
    if (c == 0) return;
    size_t skip = 0;
    while (text[skip] == c) ++skip;
    // The ranges overlap, hence memmove; the extra byte moves the terminator along.
    if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

void TrimCharRight(char* text, char c) noexcept {
    if (c == 0) return;
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == c) --n;
    text[n] = 0;
}

void TrimCharBoth(char* text, char c) noexcept {
    TrimCharLeft(text, c);
    TrimCharRight(text, c);
}

int32_t StrPosition(std::string_view sub, std::string_view text) noexcept {
    if (sub.empty()) return 0;
    const size_t at = text.find(sub);
    return at == std::string_view::npos ? 0 : int32_t(at + 1);
}

int32_t StrOccurrences(std::string_view sub, std::string_view text) noexcept {
    // An empty sub matches without advancing, so the loop below would never end.
    if (sub.empty()) return 0;
    int32_t count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa" and once in "aaa".
    for (size_t at = text.find(sub); at != std::string_view::npos;
         at = text.find(sub, at + sub.size()))
        ++count;
    return count;
}

int32_t ReplacedLength(std::string_view search, std::string_view replacement,
                       std::string_view text) noexcept {
    // Signed 64-bit arithmetic lets a shorter replacement give a negative difference instead of
    // wrapping.
    const int64_t n = StrOccurrences(search, text);
    return int32_t(int64_t(text.size()) +
                   n * (int64_t(replacement.size()) - int64_t(search.size())));
}

void StrReplaceAll(std::string_view search, std::string_view replacement, std::string_view text,
                   std::string& destination) {
    // None of the three views may point into destination, which is emptied before they are read.
    destination.clear();
    if (search.empty() || search == replacement) {
        destination.assign(text);
        return;
    }
    destination.reserve(size_t(ReplacedLength(search, replacement, text)));
    size_t from = 0;
    for (size_t at = text.find(search); at != std::string_view::npos;
         at = text.find(search, from)) {
        destination.append(text.substr(from, at - from));
        destination.append(replacement);
        // The search resumes after the match in text, so replacing "a" with "aa" ends.
        from = at + search.size();
    }
    destination.append(text.substr(from));
}

bool SameTextIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return AsciiUpperCase(x) == AsciiUpperCase(y); });
}

int CompareBytes(const void* left, const void* right, size_t count, bool reverse) noexcept {
    // A null left ranks above right, or below it when reverse is set.
    int r = 1;
    if (left) {
        const int c = count ? std::memcmp(left, right, count) : 0;
        // memcmp promises only a sign, so the result is reduced to -1, 0 or 1.
        r = (c > 0) - (c < 0);
    }
    return reverse ? -r : r;
}

std::string PadLeftChars(std::string_view text, size_t width, char fill) {
    std::string out;
    if (width > text.size()) out.assign(width - text.size(), fill);
    out.append(text);
    // The limit cuts from the right, so the end of the text is lost, not the padding.
    if (out.size() > kShortStringMax) out.resize(kShortStringMax);
    return out;
}

std::string_view LeftChars(std::string_view text, size_t n) noexcept {
    return text.substr(0, n);
}

std::string_view RightChars(std::string_view text, size_t n) noexcept {
    // The test keeps the subtraction from wrapping when n exceeds the length.
    return n >= text.size() ? text : text.substr(text.size() - n);
}

int32_t LastPosition(std::string_view sub, std::string_view text) noexcept {
    // An empty sub matches at once and gives the text's length, unlike StrPosition, which gives 0.
    for (size_t start = text.size(); start >= 1; --start)
        if (text.substr(start - 1).starts_with(sub)) return int32_t(start);
    return 0;
}

std::string RemoveLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

std::string UndoubleQuotes(char quote, std::string_view text) {
    auto isQuote = [quote](char c) {
        // Any other quote value selects both kinds, though a pair must still be two of the same.
        if (quote == '"' || quote == '\'') return c == quote;
        return c == '"' || c == '\'';
    };
    std::string out(text);
    for (size_t i = out.size(); i >= 2;) {
        if (isQuote(out[i - 1]) && out[i - 2] == out[i - 1]) {
            out.erase(i - 1, 1);
            // Steps past the kept quote so that it cannot pair again: four quotes become two, and
            // so do three.
            i -= 2;
        } else {
            --i;
        }
    }
    return out;
}

}  // namespace ostrim
