// Folding and index preparation: the executable copy of a checked condition in which every
// column-free operand is computed once (and, where it meets a column, brought to the
// column's type when that keeps its value), UPPER(column) against UPPER(...) is marked
// case-insensitive, and the partial matches of filters (= 'abc*') and LIKE 'abc%' become
// prefix comparisons. Plus the small tree edits the filter optimiser and SQL use.
#pragma once

#include <string_view>

#include "engine_locale.h"
#include "exp_token.h"
#include "expression_services.h"
#include "expression_tree.h"

namespace ostrim {

struct PrepareOptions {
    // A trailing '*' in an = or <> constant is an ordinary character.
    bool NoPartialCompare = false;
    // Every = and <> against a string constant compares without regard to case.
    bool CaseInsensitive = false;
};

// A new tree of pooled nodes; node's own tree is left as it is. Errors of evaluating the
// constants propagate and leave nothing behind.
ExpressionTree PrepareExpression(const TExpToken& node, ColumnValueReader* reader,
                                 PrepareOptions options, EngineLocale locale);

// The column-free operand evaluated without a record, in target's type where the value
// converts to it exactly; otherwise in its own type, so that a comparison means what it
// meant (Qty = 2.5 stays a float, never 2).
ExpressionTree EvaluateConstantOperand(const TExpToken& target, const TExpToken& operand,
                                       ColumnValueReader* reader, EngineLocale locale);

// ab* and ab** qualify; *ab, a*b, a*b*, ab and the empty text do not.
bool EndsWithWildcardRun(std::string_view text, char wildcard) noexcept;

// > with <, >= with <=; other codes unchanged.
void MirrorComparison(TExpToken& node) noexcept;
void SwapOperands(TExpToken& node) noexcept;
// a op b into b op' a with the same meaning.
void ReverseComparison(TExpToken& node) noexcept;
// In a's parent the link to a now points at b, then in b's parent the link to b points at
// a; Parent links are left as they were. Two children of one parent change places only when
// a is the right one. A node without a parent is left alone.
void ExchangeNodes(TExpToken& a, TExpToken& b) noexcept;

}  // namespace ostrim
