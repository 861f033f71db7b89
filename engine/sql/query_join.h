// A join link: how a query over several tables reaches one table (the target) from another
// (the owner) in its nested loops. The link's condition is rewritten for every owner row
// into a filter on the target's cursor, with the owner side's columns replaced by their
// current values, so the target's filter optimiser finds the matching rows through its
// indexes. The link keeps that one filter for its whole life and only replaces the
// filter's expression per owner row, so the cursor keeps its filter slot.
//
// Thread contract: externally synchronised, by the statement that owns the query.
#pragma once

#include <cstdint>

#include "expression_tree.h"

namespace ostrim {

class TFilter;
class TSourceTable;

// Kinds of a link: 0 only nests the target (no condition yet), then the JOIN kinds.
inline constexpr uint8_t kJoinPlain = 0;
inline constexpr uint8_t kJoinInner = 1;
inline constexpr uint8_t kJoinLeft = 2;
inline constexpr uint8_t kJoinRight = 3;

// left AND right, as a boolean node; either alone when the other is empty.
ExpressionTree JoinByAnd(ExpressionTree left, ExpressionTree right);

class TJoin {
  public:
    TJoin(TSourceTable& owner, TSourceTable& target, ExpressionTree condition,
          uint8_t joinKind) noexcept;
    // Drops the filter; the condition goes with the link.
    ~TJoin();
    TJoin(const TJoin&) = delete;
    TJoin& operator=(const TJoin&) = delete;

    // A link without a kind takes the kind and the condition; otherwise the condition is
    // joined to the one there by AND (the conditions a link collects all come from under
    // AND: the planner sends a NOT or OR over several tables whole to the join filter).
    void AddCondition(uint8_t joinKind, ExpressionTree condition);
    // Every comparison of the condition turned round in place (a op b into b op' a).
    void ReverseCondition();
    void DropFilter() noexcept;
    // The condition rewritten for the current owner row, installed on the target's cursor.
    void ApplyFilter();
    ExpressionTree BuildFilterExpression(TExpToken& node);
    // The target positioned on its first match; a LEFT link succeeds without one.
    bool FindFirstMatch();

    TSourceTable* Owner;
    uint8_t JoinKind;
    TSourceTable* Target;
    ExpressionTree Condition;
    TFilter* Filter = nullptr;

  private:
    // The value of a subtree over the current rows, as a constant in like's type where
    // the value converts exactly.
    ExpressionTree ValueOf(const TExpToken& like, const TExpToken& operand);
    bool RefersToTarget(const TExpToken* node) const noexcept;
};

}  // namespace ostrim
