// A filter's text into its checked tree: the one road every filter takes before it is
// prepared, whoever owns it (a cursor, a test table, a benchmark), so that the errors and
// what is accepted are the same everywhere.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine_error.h"
#include "exp_token.h"
#include "expression_services.h"
#include "expression_tree.h"

namespace ostrim {

struct FilterTextContext {
    uint16_t ErrorCode = OSTRIM_INVALIDFILTER;
    std::string_view DatabaseName;
    std::string_view TableName;
};

// The whole text as one condition (LIKE, BETWEEN, IN and IS NULL allowed). Nothing at all
// is "filter expression is empty"; tokens left after a whole expression are refused, so a
// text is never half applied.
ExpressionTree ParseFilterText(std::string_view text, const FilterTextContext& context);

struct FilterCheckOptions {
    // Bare booleans under AND, OR and NOT become comparisons with True.
    bool ExpandBooleans = true;
    // A root that is not boolean is "filter expression must be a boolean expression". Only
    // the tests that compare evaluators over values of any type turn this off.
    bool BooleanRoot = true;
};

// Binds the columns through the binder (which may be null) and checks the types.
void CheckFilterTree(TExpToken& tree, ColumnBinder* binder, const FilterTextContext& context,
                     FilterCheckOptions options = {});

// Both steps.
ExpressionTree ParseAndCheckFilter(std::string_view text, ColumnBinder* binder,
                                   const FilterTextContext& context,
                                   FilterCheckOptions options = {});

}  // namespace ostrim
