// The one tokenizer of the engine's languages, shared by the expression parser and the SQL
// statement parser, with the error context every parse error is raised with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrim {

class ExpressionStatement;

// Token kinds; any other kind is a single character whose code it is.
inline constexpr uint8_t tkEnd = 0;
inline constexpr uint8_t tkIdentifier = 1;
inline constexpr uint8_t tkBracketedName = 2;
inline constexpr uint8_t tkSingleQuoted = 3;
inline constexpr uint8_t tkDoubleQuoted = 4;
inline constexpr uint8_t tkCharConstant = 5;  // # and digits
inline constexpr uint8_t tkInteger = 6;
inline constexpr uint8_t tkFloat = 7;

bool IsIdentStartChar(unsigned char c) noexcept;
bool IsIdentChar(unsigned char c) noexcept;
bool IsIdentExtraChar(unsigned char c) noexcept;
bool IsDigitChar(unsigned char c) noexcept;

class TExpressionLexer {
  public:
    explicit TExpressionLexer(ExpressionStatement* statement = nullptr) noexcept
        : Statement(statement) {}

    // Copies the text up to its end or its first zero byte; the caller then calls NextToken.
    void SetText(std::string_view text);
    void ClearText() noexcept;
    // ClearText after zeroing the text and the token copies made from it: a statement's
    // text may hold a table password.
    void WipeText() noexcept;
    uint8_t NextToken();

    uint8_t TokenKind() const noexcept { return tokenKind_; }
    // The current token's text: quotes and brackets removed, doubled quotes made one. Valid
    // until the next token is read.
    std::string_view TokenText() const;
    // Kinds 1 to 4: a token that can name a column or table.
    bool IsNameToken() const noexcept {
        return tokenKind_ >= tkIdentifier && tokenKind_ <= tkDoubleQuoted;
    }
    // An identifier equal to word ignoring case; word is given in capitals.
    bool IsKeyword(std::string_view word) const noexcept;
    bool IsToken(uint8_t kind) const noexcept { return tokenKind_ == kind; }

    void MarkStart() noexcept { markPosition_ = tokenStart_; }
    // The source from the mark to the end of the previous token, without CR and LF.
    std::string GetMarkedText() const;

    // Offsets into the text: the first character after the current token, and the token's
    // own start.
    size_t Position() const noexcept { return position_; }
    size_t TokenStart() const noexcept { return tokenStart_; }
    size_t PreviousEnd() const noexcept { return previousEnd_; }
    int32_t TextLength() const noexcept { return textLength_; }

    // Raises ErrorCode with the message cut to a short string.
    [[noreturn]] void RaiseParseError(std::string_view message) const;
    // message + current token text + "' in " + context: the form of most syntax errors.
    [[noreturn]] void RaiseInsteadFound(std::string_view message) const;

    ExpressionStatement* Statement = nullptr;
    uint16_t ErrorCode = 0;
    std::string DatabaseName;
    std::string TableName;
    std::string ContextText;

  protected:
    static constexpr size_t kNoMark = static_cast<size_t>(-1);

  private:
    [[noreturn]] void RaiseUnterminated(std::string_view what, size_t contentStart) const;
    void SkipBlanksAndComments();
    void ScanQuoted(char quote);

    std::string text_;  // zero-terminated by std::string itself
    int32_t textLength_ = 0;
    size_t position_ = 0;
    size_t tokenStart_ = 0;
    size_t quotedEnd_ = 0;
    size_t markPosition_ = kNoMark;
    size_t previousEnd_ = 0;
    uint8_t tokenKind_ = tkEnd;
    bool hasText_ = false;
    // TokenText of quoted kinds with doubled quotes inside is built here once per token.
    mutable std::string unquoted_;
    mutable bool unquotedValid_ = false;
};

}  // namespace ostrim
