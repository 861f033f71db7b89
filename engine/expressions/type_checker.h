// Type checking of a parsed expression tree: binds its columns, lets quoted strings name
// columns where the caller allows it, converts date and time strings met by dates and
// times, works out every node's result type and refuses what the engine cannot evaluate,
// with the message the user sees.
#pragma once

#include <cstdint>
#include <string_view>

#include "exp_token.h"
#include "expression_services.h"

namespace ostrim {

// Where the errors go and what they say: the code (10051 for filters, 11949 for SQL), the
// database and table names of the error, and the words that end every message ("filter
// expression", "update values", ...).
struct CheckErrorContext {
    uint16_t ErrorCode = 0;
    std::string_view DatabaseName;
    std::string_view TableName;
    std::string_view ContextText;
};

// Checks the subtree at node, whose parent is parent (null for the root). The binder may be
// null: columns are then left unbound. With expandBooleans, a bare boolean operand of a
// condition becomes a comparison with True. Failures raise at once; what was already changed
// stays changed and the caller frees the tree.
void CheckExpression(const CheckErrorContext& context, TExpToken* node, TExpToken* parent,
                     ColumnBinder* binder, bool expandBooleans, StringColumnBinding bindStrings);

// The target size and scale of a CAST node (also used for column definitions).
void CheckCastArguments(const CheckErrorContext& context, TExpToken& node);

// Turns node into node = True: the node's former self moves to a new Left node (sharing its
// arguments), a True constant becomes its Right.
void ExpandBooleanTest(TExpToken& node);

}  // namespace ostrim
