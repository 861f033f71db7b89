// Evaluation of a checked (and usually prepared) expression tree for one record. Column
// values come from the caller's reader, so the evaluator knows nothing of record layouts.
#pragma once

#include <cstdint>

#include "engine_locale.h"
#include "exp_token.h"
#include "expression_services.h"
#include "expression_tree.h"

namespace ostrim {

// A new pooled constant node (a column node for a sub-select) holding the value of the tree
// at node over record; the tree is not changed. The reader may be null when the tree holds
// no column. Every intermediate value is a pooled node given back at once, so evaluating a
// filter per record takes no memory once the pool is warm.
ExpressionTree EvaluateExpression(const TExpToken& node, const uint8_t* record,
                                  ColumnValueReader* reader, EngineLocale locale);

// Stores value in result, in result's type, size and scale (CAST, IF, COALESCE, IFNULL): a
// NULL value makes the result NULL; a value that does not convert makes it NULL too.
void AssignConvertedValue(TExpToken& result, const TExpToken& value);

}  // namespace ostrim
