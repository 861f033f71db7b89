// The recursive-descent expression parser over the lexer's tokens. Filters call it for their
// whole text; the SQL engine calls it from its clause parsers on the same object and goes on
// with its own grammar at the token where the expression ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "exp_token.h"
#include "expression_tree.h"
#include "lexer.h"
#include "statement_services.h"

namespace ostrim {

// The local date and time: day number (1 January of year 1 is day 1) and milliseconds since
// midnight.
struct ExpClockReading {
    int32_t Day = 0;
    int32_t Milliseconds = 0;
};
using ExpressionClock = ExpClockReading (*)();
ExpClockReading ReadLocalClock() noexcept;

class TExpressionParser : public TExpressionLexer {
  public:
    // Nesting of primaries (parentheses, calls, sub-selects) and the height of the tree
    // built: beyond either, the text is refused instead of exhausting the stack of the
    // parser or of whatever walks the tree later. The height counts every link but the left
    // operand of a binary node: the walks follow that link in a loop, so a flat chain
    // (a OR b OR ..., a + b + ...) of any length costs them no stack.
    static constexpr int kMaxNesting = 128;
    static constexpr int kMaxTreeHeight = 1024;

    explicit TExpressionParser(ExpressionStatement* statement = nullptr) noexcept
        : TExpressionLexer(statement) {}

    // Each parses from the current token and leaves the first token after its text current;
    // none returns an empty tree. Checking what follows is the caller's task.
    ExpressionTree ParseExpression(ExpParseFlags flags);
    ExpressionTree ParseAnd(ExpParseFlags flags);
    ExpressionTree ParseNot(ExpParseFlags flags);
    ExpressionTree ParseComparison(ExpParseFlags flags);
    ExpressionTree ParseAdditive(ExpParseFlags flags);
    ExpressionTree ParseMultiplicative(ExpParseFlags flags);
    ExpressionTree ParseUnary(ExpParseFlags flags);
    ExpressionTree ParsePrimary(ExpParseFlags flags);
    // An SQL type name and its arguments into node's DataType and SubType and its arguments
    // 1 and 2 (which the node then owns). With quiet set, no type name is no error and no
    // change.
    void ParseDataType(TExpToken& node, ExpParseFlags flags, bool quiet);

    // Where CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP take their value.
    void SetClock(ExpressionClock clock) noexcept { clock_ = clock ? clock : ReadLocalClock; }

  private:
    struct SubTree {
        ExpressionTree Tree;
        int Height = 0;
        TExpToken* operator->() const noexcept { return Tree.Get(); }
    };
    class NestingGuard;

    SubTree OrLevel(ExpParseFlags flags);
    SubTree AndLevel(ExpParseFlags flags);
    SubTree NotLevel(ExpParseFlags flags);
    SubTree ComparisonLevel(ExpParseFlags flags);
    SubTree PredicateTail(ExpParseFlags flags, SubTree left);
    SubTree AdditiveLevel(ExpParseFlags flags);
    SubTree MultiplicativeLevel(ExpParseFlags flags);
    SubTree UnaryLevel(ExpParseFlags flags);
    SubTree PrimaryLevel(ExpParseFlags flags);
    SubTree IdentifierPrimary(ExpParseFlags flags);
    SubTree AggregateCall(ExpParseFlags flags, ExpOperatorCode code);
    SubTree FunctionCall(ExpParseFlags flags, int function);
    SubTree ClockConstant(int which);
    SubTree NumberConstant();
    SubTree CharConstant();
    void QualifiedColumn(SubTree& node, ExpParseFlags flags);
    void DataTypeInto(TExpToken& node, int& height, ExpParseFlags flags, bool quiet);

    // A pooled node of kind and code with the current token's text.
    SubTree NewNode(ExpNodeKind kind, ExpOperatorCode code, uint8_t dataType = 0);
    void Link(int& height, TExpToken*& link, SubTree child);
    void LinkLeftOperand(SubTree& node, SubTree left);
    void AddArgument(SubTree& node, SubTree child);
    void SetArgumentAt(TExpToken& node, int& height, size_t index, SubTree child);
    void Expect(uint8_t kind, std::string_view message);
    void ExpectKeyword(std::string_view keyword, std::string_view message);
    [[noreturn]] void RaiseFoundIn(std::string_view message) const;
    [[noreturn]] void RaiseNotAllowed(std::string_view message) const;

    ExpressionClock clock_ = ReadLocalClock;
    int nesting_ = 0;
};

}  // namespace ostrim
