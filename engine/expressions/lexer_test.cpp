/*
 * Checks how TExpressionLexer cuts text into tokens, what it answers about the current token, and
 * what it raises when a token is never closed. The table test compares whole token sequences,
 * rendered as strings by one helper, while other tests call NextToken themselves and query the
 * lexer between calls. The error tests set the lexer's context fields before the text and read
 * them back from the caught exception.
 */
#include "lexer.h"

#include <gtest/gtest.h>

#include <string>

#include "engine_error.h"

namespace ostrim {
namespace {

// Every token of the text as kind:text, blank separated.
std::string Tokens(std::string_view text) {
    TExpressionLexer lexer;
    lexer.SetText(text);
    std::string out;
    // The kind is printed as a number, so the tables depend on the numeric values of the token
    // kinds. A character that forms a token alone has its byte value as its kind: the second
    // bracket of "[a]]" comes out as 93:].
    while (lexer.NextToken() != tkEnd) {
        if (!out.empty()) out += ' ';
        out += std::to_string(lexer.TokenKind()) + ":" + std::string(lexer.TokenText());
    }
    return out;
}

// Two rows depend on how C++ reads literals: the embedded zero byte needs the explicit length 3,
// or the view would stop at "a" by itself, and "\x80\xfe" is split before the 1 so that the digit
// does not join the hex escape.
TEST(Lexer, TokenTable) {
    const struct {
        std::string_view Text;
        std::string Expected;
    } cases[] = {
        {"'it''s'", "3:it's"},
        {"'a' 'b'", "3:a 3:b"},
        {"\"say \"\"hi\"\"\"", "4:say \"hi\""},
        {"\"it''s\"", "4:it''s"},
        {"'say \"\"x'", "3:say \"\"x"},
        {"[order date]", "2:order date"},
        {"[AND]", "2:AND"},
        {"[a''b\"\"c]", "2:a'b\"c"},
        {"[a]]", "2:a 93:]"},
        {"#", "5:#"},
        {"#65", "5:#65"},
        {"#6a", "5:#6 1:a"},
        {"12", "6:12"},
        {".5", "7:.5"},
        {"5.", "7:5."},
        {"1..2", "7:1..2"},
        {"1.2.3", "7:1.2.3"},
        {"1e5", "7:1e5"},
        {"2E-3", "7:2E-3"},
        {"12E", "7:12E"},
        {"1-2", "6:1 45:- 6:2"},
        {"1.5-2", "7:1.5 45:- 6:2"},
        {".5.5", "7:.5 7:.5"},
        {".e", "46:. 1:e"},
        {"a/* c */b", "1:a 1:b"},
        {"a/**/b/* x * / */c", "1:a 1:b 1:c"},
        {"a--b", "1:a 45:- 45:- 1:b"},
        {"x!$@y", "1:x!$@y"},
        {"@x", "64:@ 1:x"},
        {"\xff", "255:\xff"},
        {"\x80\xfe"
         "1",
         "1:\x80\xfe"
         "1"},
        {"a<>=b", "1:a 60:< 62:> 61:= 1:b"},
        {"a||b", "1:a 124:| 124:| 1:b"},
        {" \t\r\n\x01", ""},
        {"t.col", "1:t 46:. 1:col"},
        {std::string_view("a\0b", 3), "1:a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Tokens(c.Text), c.Expected) << c.Text;
}

TEST(Lexer, EndOfTextRepeatsAndKeywordsNeedIdentifiers) {
    TExpressionLexer lexer;
    EXPECT_EQ(lexer.NextToken(), tkEnd);  // no text yet
    lexer.SetText("and [and] 'and'  ");
    // The same word appears bare, bracketed and quoted: the first is keyword and name, the second
    // only a name, the third neither a keyword nor a name but a string.
    lexer.NextToken();
    EXPECT_TRUE(lexer.IsKeyword("AND"));
    // A prefix of the token must not match, while the letter case may differ.
    EXPECT_FALSE(lexer.IsKeyword("AN"));
    EXPECT_TRUE(lexer.IsNameToken());
    lexer.NextToken();
    EXPECT_FALSE(lexer.IsKeyword("AND"));
    EXPECT_TRUE(lexer.IsNameToken());
    lexer.NextToken();
    EXPECT_FALSE(lexer.IsKeyword("AND"));
    EXPECT_TRUE(lexer.IsToken(tkSingleQuoted));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lexer.NextToken(), tkEnd);
    // At the end the token is empty, so its start and the read position coincide.
    EXPECT_EQ(lexer.Position(), lexer.TokenStart());
    EXPECT_EQ(lexer.TokenText(), "");
    lexer.ClearText();
    EXPECT_EQ(lexer.TextLength(), 0);
    EXPECT_EQ(lexer.NextToken(), tkEnd);
}

TEST(Lexer, MarkedTextEndsAtThePreviousTokenWithoutLineBreaks) {
    TExpressionLexer lexer;
    lexer.SetText("SELECT a +\r\n b  AS x");
    lexer.NextToken();
    lexer.NextToken();
    // The mark is set while "a" is the current token, so the marked text begins with that token
    // and not after it.
    lexer.MarkStart();
    while (!lexer.IsKeyword("AS")) lexer.NextToken();
    // Only the CR and LF are dropped; the blank before b stays and separates it from the plus
    // sign.
    EXPECT_EQ(lexer.GetMarkedText(), "a + b");
    EXPECT_EQ(lexer.PreviousEnd(), 14u);  // just after b
}

struct ErrorCase {
    std::string_view Text;
    std::string Message;
};

// The quoted part of the message is the text as written, so the doubled quote in 'it''s is not
// folded as it would be in a finished token.
TEST(Lexer, UnterminatedTokensRaiseTheCallersCode) {
    const ErrorCase cases[] = {
        {"a /* b", "Missing ending comment slash and asterisk in filter expression"},
        {"a /* b */ /*", "Missing ending comment slash and asterisk in filter expression"},
        {"'abc", "Missing single quote after 'abc' in filter expression"},
        {"'it''s", "Missing single quote after 'it''s' in filter expression"},
        {"\"x", "Missing double quote after 'x' in filter expression"},
        {"[col", "Missing right bracket after 'col' in filter expression"},
        {"'", "Missing single quote after '' in filter expression"},
    };
    for (const auto& c : cases) {
        TExpressionLexer lexer;
        lexer.ErrorCode = OSTRIM_INVALIDFILTER;
        lexer.TableName = "orders";
        lexer.DatabaseName = "db";
        lexer.ContextText = "filter expression";
        lexer.SetText(c.Text);
        try {
            while (lexer.NextToken() != tkEnd) {
            }
            ADD_FAILURE() << "no error for " << c.Text;
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_INVALIDFILTER);
            EXPECT_EQ(e.ErrorMessage(), c.Message) << c.Text;
            EXPECT_EQ(e.TableName(), "orders");
            EXPECT_EQ(e.DatabaseName(), "db");
            EXPECT_EQ(std::string(e.what()),
                      "OSTRIM Engine Error # 10051 Filter error for the table "
                      "'orders' - " +
                          c.Message);
        }
    }
}

TEST(Lexer, LongUnterminatedStringKeepsTheContextInTheMessage) {
    TExpressionLexer lexer;
    lexer.ErrorCode = OSTRIM_SQLPARSE;
    lexer.ContextText = "SQL statement";
    // The message would exceed kShortStringMax, so the token text has to be shortened while the
    // closing words with the context survive.
    lexer.SetText("'" + std::string(1000, 'x'));
    try {
        lexer.NextToken();
        FAIL();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_SQLPARSE);
        EXPECT_EQ(e.ErrorMessage().size(), kShortStringMax);
        EXPECT_TRUE(e.ErrorMessage().starts_with("Missing single quote after 'xxx"));
        EXPECT_TRUE(e.ErrorMessage().ends_with("xxx' in SQL statement"));
    }
}

}  // namespace
}  // namespace ostrim
