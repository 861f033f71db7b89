// Random text through the lexer and the parser: every input ends in a tree or a coded engine
// error, and a parsed tree survives cloning, comparing and freeing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine_error.h"
#include "expression_parser.h"
#include "expression_test_support.h"

namespace {

using namespace ostrim;

void Lex(std::string_view text) {
    TExpressionLexer lexer;
    lexer.ErrorCode = OSTRIM_SQLPARSE;
    lexer.SetText(text);
    try {
        // Every token but the end moves on, so the loop ends within the text's length.
        for (size_t n = 0; lexer.NextToken() != tkEnd; ++n) {
            if (n > text.size()) __builtin_trap();
            (void)lexer.TokenText();
        }
    } catch (const EOSTRIMEngineError&) {
    }
}

void Parse(std::string_view text, uint8_t mode) {
    exptest::FakeStatement statement;
    TExpressionParser parser((mode & 64) ? &statement : nullptr);
    const bool sql = mode & 32;
    parser.ErrorCode = sql ? OSTRIM_SQLPARSE : OSTRIM_INVALIDFILTER;
    parser.ContextText = sql ? "SQL statement" : "filter expression";
    parser.TableName = "t";
    parser.SetText(text);
    try {
        parser.NextToken();
        ExpressionTree tree = parser.ParseExpression(static_cast<ExpParseFlags>(mode & 31));
        if (!tree) __builtin_trap();  // never an empty tree
        ExpressionTree copy = CloneExpression(tree.Get());
        if (!SameExpression(copy.Get(), tree.Get())) __builtin_trap();
        (void)FindColumnReference(tree.Get());
        (void)ContainsAggregate(tree.Get());
        (void)parser.GetMarkedText();
    } catch (const EOSTRIMEngineError& e) {
        if (e.ErrorCode() != parser.ErrorCode) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    Lex(text);
    Parse(text, data[0]);
    return 0;
}
