// Evaluation of a checked (and usually prepared) expression tree for one record. Column
// values come from the caller's reader, so the evaluator knows nothing of record layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

class EvaluationNodes;

// Evaluates one tree over record after record, as a filter does: its result nodes are kept
// for the next record instead of going through the process pool each time, and with them
// the result shapes the type rules gave its arithmetic for the operand shapes met. A filter
// over many records whose reader gives fixed column places takes FilterEvaluator
// (filter_plan.h), which compiles the tree once and falls back to this one.
class ExpressionEvaluator {
  public:
    static constexpr size_t kSpareNodes = 64;

    ExpressionEvaluator(ColumnValueReader* reader, EngineLocale locale);
    ~ExpressionEvaluator();
    ExpressionEvaluator(const ExpressionEvaluator&) = delete;
    ExpressionEvaluator& operator=(const ExpressionEvaluator&) = delete;

    // The value of the tree at node over record; valid until the next call.
    const TExpToken& Evaluate(const TExpToken& node, const uint8_t* record);
    bool Holds(const TExpToken& node, const uint8_t* record) {
        return Evaluate(node, record).ValueInt16() != 0;
    }

  private:
    ColumnValueReader* reader_;
    EngineLocale locale_;
    std::vector<TExpToken*> spares_;
    std::unique_ptr<EvaluationNodes> nodes_;
    TExpToken* last_ = nullptr;
};

// Stores value in result, in result's type, size and scale (CAST, IF, COALESCE, IFNULL): a
// NULL value makes the result NULL; a value that does not convert makes it NULL too.
void AssignConvertedValue(TExpToken& result, const TExpToken& value);

}  // namespace ostrim
