/*
 * Cuts a text into tokens, one for each NextToken call, by looking up the class of each byte in a
 * table. SetText stores a private copy and resets the state; NextToken skips blanks and comments,
 * then records the token's kind and its offsets in that copy. TokenText, IsKeyword and
 * GetMarkedText derive their results from those offsets, so they describe the current token only
 * until the next call. Most scans carry no length check and rely on the zero that ends the copy.
 */
#include "lexer.h"

#include <array>
#include <cstring>

#include <string.h>

#include "engine_error.h"
#include "exp_token.h"
#include "string_utils.h"

namespace ostrim {

namespace {

// Separate bits, so that one mask can test for several classes at once.
enum : uint8_t { ccStart = 1, ccDigit = 2, ccExtra = 4, ccBlank = 8 };

constexpr std::array<uint8_t, 256> MakeClasses() {
    std::array<uint8_t, 256> t{};
    // Starts at 1 because zero must stay without a class: that is what stops the unchecked loops
    // at the end of the text.
    for (int c = 1; c <= 32; ++c) t[c] = ccBlank;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = ccStart;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = ccStart;
    t['_'] = ccStart;
    for (int c = 128; c <= 254; ++c) t[c] = ccStart;
    for (int c = '0'; c <= '9'; ++c) t[c] = ccDigit;
    t['!'] = t['$'] = t['@'] = ccExtra;
    return t;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

inline uint8_t ClassOf(char c) noexcept {
    // Where char is signed, bytes from 128 up would be negative indexes without the cast.
    return kClasses[static_cast<unsigned char>(c)];
}

bool IsExponent(char c) noexcept {
    return c == 'E' || c == 'e';
}

}  // namespace

bool IsIdentStartChar(unsigned char c) noexcept {
    return kClasses[c] & ccStart;
}
bool IsIdentChar(unsigned char c) noexcept {
    return kClasses[c] & (ccStart | ccDigit);
}
bool IsIdentExtraChar(unsigned char c) noexcept {
    return kClasses[c] & ccExtra;
}
bool IsDigitChar(unsigned char c) noexcept {
    return kClasses[c] & ccDigit;
}

void TExpressionLexer::SetText(std::string_view text) {
    // The scanners take a zero byte as the end, so the stored length has to agree with them.
    const size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    // The text length is a signed 32-bit count with room for the terminating zero.
    if (text.size() >= static_cast<size_t>(INT32_MAX)) RaiseEngineError(OSTRIM_INTERNALLIMIT);
    text_.assign(text.data(), text.size());
    // Counts the terminating zero: "a = 1" gives 6.
    textLength_ = static_cast<int32_t>(text_.size() + 1);
    hasText_ = true;
    position_ = tokenStart_ = quotedEnd_ = 0;
    tokenKind_ = tkEnd;
    markPosition_ = kNoMark;
    previousEnd_ = 0;
    unquotedValid_ = false;
}

void TExpressionLexer::ClearText() noexcept {
    if (!hasText_) return;
    // Swapping with a temporary gives the buffer up, where clear() would keep its capacity.
    std::string().swap(text_);
    std::string().swap(unquoted_);
    textLength_ = 0;
    hasText_ = false;
    position_ = tokenStart_ = quotedEnd_ = previousEnd_ = 0;
    markPosition_ = kNoMark;
    tokenKind_ = tkEnd;
    unquotedValid_ = false;
}

void TExpressionLexer::WipeText() noexcept {
    // Has to come before ClearText, which lets go of the buffers. A plain memset here could be
    // dropped by the compiler as a dead store.
    if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
    if (!unquoted_.empty()) explicit_bzero(unquoted_.data(), unquoted_.size());
    ClearText();
}

void TExpressionLexer::RaiseParseError(std::string_view message) const {
    RaiseEngineError(ErrorCode, {.DatabaseName = ShortString(DatabaseName),
                                 .TableName = ShortString(TableName),
                                 .Message = ShortString(message)});
}

void TExpressionLexer::RaiseInsteadFound(std::string_view message) const {
    std::string m;
    std::string_view token = TokenText();
    // The 5 is the length of "' in ".
    m.reserve(message.size() + token.size() + ContextText.size() + 5);
    m.append(message).append(token).append("' in ").append(ContextText);
    RaiseParseError(m);
}

void TExpressionLexer::RaiseUnterminated(std::string_view what, size_t contentStart) const {
    // Show as much of the unterminated token as leaves the context readable.
    const std::string_view tail = std::string_view(text_).substr(contentStart);
    // For a missing single quote in "filter expression" this is 28 + 5 + 17 = 50, and the tail
    // gets what is left of kShortStringMax. The comparison below keeps the unsigned subtraction
    // from wrapping.
    const size_t fixed = what.size() + 5 + ContextText.size();
    const size_t room = fixed < kShortStringMax ? kShortStringMax - fixed : 0;
    std::string m;
    m.append(what).append(tail.substr(0, room)).append("' in ").append(ContextText);
    RaiseParseError(m);
}

void TExpressionLexer::SkipBlanksAndComments() {
    const char* s = text_.c_str();
    size_t p = position_;
    for (;;) {
        while (ClassOf(s[p]) & ccBlank) ++p;
        if (s[p] != '/' || s[p + 1] != '*') break;
        const char* close = std::strstr(s + p + 2, "*/");
        if (!close) {
            position_ = p;
            RaiseParseError("Missing ending comment slash and asterisk in " + ContextText);
        }
        p = static_cast<size_t>(close - s) + 2;
    }
    position_ = p;
}

void TExpressionLexer::ScanQuoted(char quote) {
    const char* s = text_.c_str();
    size_t p = tokenStart_ + 1;
    for (;;) {
        const char* q = static_cast<const char*>(std::memchr(s + p, quote, text_.size() - p));
        if (!q) {
            RaiseUnterminated(
                quote == '\'' ? "Missing single quote after '" : "Missing double quote after '",
                tokenStart_ + 1);
        }
        p = static_cast<size_t>(q - s) + 1;
        // For 'it''s' the quote at 3 is followed by another, so the scan resumes at 5; the quote
        // at 6 is followed by the end, and the token ends at 7. Reading s[p] is valid even then,
        // as it is the terminating zero.
        if (s[p] != quote) break;
        ++p;  // a doubled quote stands for one
    }
    position_ = quotedEnd_ = p;
}

uint8_t TExpressionLexer::NextToken() {
    // Taken before blanks are skipped, so marked text ends right at the previous token.
    previousEnd_ = position_;
    unquotedValid_ = false;
    if (!hasText_) {
        tokenKind_ = tkEnd;
        return tokenKind_;
    }
    SkipBlanksAndComments();
    const char* s = text_.c_str();
    size_t p = position_;
    tokenStart_ = p;
    const char c = s[p];
    uint8_t kind;
    // The extra characters may follow but not lead: a$1 is one identifier, while $a gives '$' and
    // then a.
    if (ClassOf(c) & ccStart) {
        ++p;
        while (ClassOf(s[p]) & (ccStart | ccDigit | ccExtra)) ++p;
        kind = tkIdentifier;
    } else if (c == '#') {
        // Zero digits also match, so a lone # gets this kind too.
        ++p;
        while (ClassOf(s[p]) & ccDigit) ++p;
        kind = tkCharConstant;
    } else if (c == '\'' || c == '"') {
        ScanQuoted(c);
        tokenKind_ = c == '\'' ? tkSingleQuoted : tkDoubleQuoted;
        return tokenKind_;
    } else if (c == '[') {
        // A bracket cannot be doubled: the first ']' ends the name.
        const char* close =
            static_cast<const char*>(std::memchr(s + p + 1, ']', text_.size() - p - 1));
        if (!close) RaiseUnterminated("Missing right bracket after '", p + 1);
        position_ = quotedEnd_ = static_cast<size_t>(close - s) + 1;
        tokenKind_ = tkBracketedName;
        return tokenKind_;
    } else if (ClassOf(c) & ccDigit) {
        ++p;
        while (ClassOf(s[p]) & ccDigit) ++p;
        kind = tkInteger;
        // A sign belongs to the number only right after an exponent letter: 1.5E-3 is one token,
        // but 10-3 stops at 10. Only the shape is matched, so 1.2.3 also comes out as one tkFloat.
        for (;;) {
            const char n = s[p];
            if ((ClassOf(n) & ccDigit) || n == '.' || IsExponent(n) ||
                ((n == '+' || n == '-') && IsExponent(s[p - 1]))) {
                ++p;
                kind = tkFloat;
            } else {
                break;
            }
        }
    } else if (c == '.' && (ClassOf(s[p + 1]) & ccDigit)) {
        // Without a digit after it the point is a token of its own, as in a.b. A second point ends
        // this form: .5.6 gives .5 and .6.
        ++p;
        kind = tkFloat;
        for (;;) {
            const char n = s[p];
            if ((ClassOf(n) & ccDigit) || IsExponent(n) ||
                ((n == '+' || n == '-') && IsExponent(s[p - 1])))
                ++p;
            else
                break;
        }
    } else if (c == '\0') {
        // The position stays on the terminating zero, so further calls keep returning tkEnd.
        kind = tkEnd;
    } else {
        ++p;
        // The code cannot collide with the named kinds 1 to 7, because bytes 1 to 32 are blanks
        // and were skipped.
        kind = static_cast<unsigned char>(c);
    }
    position_ = p;
    tokenKind_ = kind;
    return kind;
}

std::string_view TExpressionLexer::TokenText() const {
    const std::string_view all(text_);
    switch (tokenKind_) {
        case tkEnd:
            return {};
        case tkBracketedName:
        case tkSingleQuoted:
        case tkDoubleQuoted: {
            const std::string_view inner =
                all.substr(tokenStart_ + 1, quotedEnd_ - tokenStart_ - 2);
            const bool both = tokenKind_ == tkBracketedName;
            const char quote = tokenKind_ == tkDoubleQuoted ? '"' : '\'';
            // Within brackets either quote counts when doubled, so [a""b] gives a"b; a quoted
            // token folds only its own quote.
            auto isQuote = [&](char ch) { return both ? ch == '\'' || ch == '"' : ch == quote; };
            size_t first = 0;
            // Looks for the first doubled pair. Writing first + 1 < size keeps empty and
            // one-character contents from underflowing.
            while (first + 1 < inner.size() &&
                   !(isQuote(inner[first]) && inner[first + 1] == inner[first]))
                ++first;
            if (first + 1 >= inner.size()) return inner;  // nothing doubled: no copy
            if (!unquotedValid_) {
                unquoted_.assign(inner.substr(0, first));
                // Keeps one quote of each pair and steps over the other: it''s has its pair at 2,
                // the quote at 3 is skipped, and it's remains.
                for (size_t i = first; i < inner.size(); ++i) {
                    unquoted_.push_back(inner[i]);
                    if (isQuote(inner[i]) && i + 1 < inner.size() && inner[i + 1] == inner[i]) ++i;
                }
                unquotedValid_ = true;
            }
            return unquoted_;
        }
        default:
            return all.substr(tokenStart_, position_ - tokenStart_);
    }
}

bool TExpressionLexer::IsKeyword(std::string_view word) const noexcept {
    // Only a bare identifier can match, so a quoted or bracketed word stays a name even when it
    // spells a keyword.
    return tokenKind_ == tkIdentifier &&
           SameTextIgnoringCase(
               std::string_view(text_).substr(tokenStart_, position_ - tokenStart_), word);
}

std::string TExpressionLexer::GetMarkedText() const {
    // Empty until a token has been read past the mark. With the mark on a in "a + b, c" and the
    // comma current, the previous end is 5 and the result is "a + b".
    if (markPosition_ == kNoMark || markPosition_ >= previousEnd_) return {};
    return RemoveLineBreaks(
        std::string_view(text_).substr(markPosition_, previousEnd_ - markPosition_));
}

}  // namespace ostrim
