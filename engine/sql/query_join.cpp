// Join links and the nested-loop iteration over a tree of them: each source reads its own
// cursor, and for every row it lands on positions the targets of its links on their first
// match; the next combination is found by advancing the last link that still has one.
#include "query_join.h"

#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "field_types.h"
#include "source_table.h"

namespace ostrim {

namespace {

bool IsComparison(const TExpToken& node) noexcept {
    return node.Kind == enkBinary && node.Code >= eocEqual && node.Code <= eocLessOrEqual;
}

void ReverseComparisons(TExpToken* node) {
    if (!node) return;
    if (node->Kind == enkUnary) {
        ReverseComparisons(node->Left);
    } else if (node->Kind == enkBinary) {
        if (IsComparison(*node)) {
            ReverseComparison(*node);
        } else {
            ReverseComparisons(node->Left);
            ReverseComparisons(node->Right);
        }
    }
}

// A node like the given one with no children of its own yet.
ExpressionTree ShallowCopy(const TExpToken& node) {
    ExpressionTree copy = NewExpToken();
    copy->Assign(node);
    copy->Left = nullptr;
    copy->Right = nullptr;
    copy->Arguments.clear();
    copy->Parent = nullptr;
    return copy;
}

}  // namespace

ExpressionTree JoinByAnd(ExpressionTree left, ExpressionTree right) {
    if (!left) return right;
    if (!right) return left;
    ExpressionTree both = NewExpToken();
    both->Kind = enkBinary;
    both->Code = eocAnd;
    both->Text = "AND";
    both->DataType = ftBoolean;
    both->SetDataSize(2);
    both->Left = left.Release();
    both->Right = right.Release();
    both->Left->Parent = both.Get();
    both->Right->Parent = both.Get();
    return both;
}

TJoin::TJoin(TSourceTable& owner, TSourceTable& target, ExpressionTree condition,
             uint8_t joinKind) noexcept
    : Owner(&owner), JoinKind(joinKind), Target(&target), Condition(std::move(condition)) {}

TJoin::~TJoin() {
    DropFilter();
}

void TJoin::AddCondition(uint8_t joinKind, ExpressionTree condition) {
    if (!condition) return;
    if (JoinKind == kJoinPlain || !Condition) {
        if (JoinKind == kJoinPlain) JoinKind = joinKind;
        Condition = std::move(condition);
        return;
    }
    Condition = JoinByAnd(std::move(Condition), std::move(condition));
}

void TJoin::ReverseCondition() {
    if (JoinKind != kJoinPlain) ReverseComparisons(Condition.Get());
}

void TJoin::DropFilter() noexcept {
    if (!Filter) return;
    try {
        if (Target && Target->Cursor && Target->Cursor->IsOpen())
            Target->Cursor->DropFilter(Filter);
    } catch (...) {
        // The filter goes with the cursor's close at the latest.
    }
    Filter = nullptr;
}

bool TJoin::RefersToTarget(const TExpToken* node) const noexcept {
    if (!node) return false;
    if (node->Kind == enkColumn && node->Cursor == Target->Cursor.get()) return true;
    if (RefersToTarget(node->Left) || RefersToTarget(node->Right)) return true;
    for (const TExpToken* argument : node->Arguments)
        if (RefersToTarget(argument)) return true;
    return false;
}

ExpressionTree TJoin::ValueOf(const TExpToken& like, const TExpToken& operand) {
    TDataQuery& query = *Owner->Query;
    if (!ContainsColumnReference(&operand)) return CloneExpression(&operand);
    return EvaluateConstantOperand(like, operand, &query, query.Locale());
}

// The target's side of each comparison is kept (on the left) and everything that reads
// other tables becomes the value it has for the current rows.
ExpressionTree TJoin::BuildFilterExpression(TExpToken& node) {
    TDataQuery& query = *Owner->Query;
    if (!ContainsColumnReference(&node)) return CloneExpression(&node);
    if (!RefersToTarget(&node)) return EvaluateExpression(node, nullptr, &query, query.Locale());
    ExpressionTree copy = ShallowCopy(node);
    if (IsComparison(node) && node.Left && node.Right) {
        const bool left = RefersToTarget(node.Left);
        const bool right = RefersToTarget(node.Right);
        TExpToken& kept = left ? *node.Left : *node.Right;
        TExpToken& other = left ? *node.Right : *node.Left;
        copy->Left = BuildFilterExpression(kept).Release();
        copy->Right =
            (left && right ? BuildFilterExpression(other) : ValueOf(kept, other)).Release();
        if (!left) MirrorComparison(*copy);
        if (IsCaseFoldedColumn(node.Left) && IsCaseFoldedColumn(node.Right) &&
            node.Left->Code == node.Right->Code)
            copy->CaseInsensitive = 1;
        return copy;
    }
    if (node.Left) copy->Left = BuildFilterExpression(*node.Left).Release();
    if (node.Right) copy->Right = BuildFilterExpression(*node.Right).Release();
    for (TExpToken* argument : node.Arguments)
        copy->Arguments.push_back(argument ? BuildFilterExpression(*argument).Release() : nullptr);
    return copy;
}

void TJoin::ApplyFilter() {
    TDataQuery& query = *Owner->Query;
    ExpressionTree built = BuildFilterExpression(*Condition);
    ExpressionTree prepared = PrepareExpression(*built, &query, {}, query.Locale());
    TDataCursor& cursor = *Target->Cursor;
    if (Filter) {
        cursor.SetFilterOptimizer(prepared.Release(), Filter);
        return;
    }
    Filter = cursor.AddFilter(nullptr, std::nullopt, prepared.Release(), true, nullptr, {});
    cursor.ActivateFilter(Filter);
}

bool TJoin::FindFirstMatch() {
    if (JoinKind != kJoinPlain) ApplyFilter();
    const bool found = Target->FirstRow(JoinKind);
    return found || JoinKind == kJoinLeft;
}

// ---- links on a source table -----------------------------------------------------------

void TSourceTable::AddJoinLink(uint8_t joinKind, ExpressionTree condition, TSourceTable& target) {
    for (auto& link : JoinLinks) {
        if (link->Target != &target) continue;
        if (link->JoinKind == joinKind || link->JoinKind == kJoinPlain) {
            link->AddCondition(joinKind, std::move(condition));
            return;
        }
    }
    JoinLinks.push_back(std::make_unique<TJoin>(*this, target, std::move(condition), joinKind));
}

bool TSourceTable::HasJoinLink(uint8_t joinKind, const TSourceTable& target) const noexcept {
    return FindJoinLink(joinKind, target) != nullptr;
}

TJoin* TSourceTable::FindJoinLink(uint8_t joinKind, const TSourceTable& target) const noexcept {
    for (const auto& link : JoinLinks)
        if (link->Target == &target && link->JoinKind == joinKind) return link.get();
    return nullptr;
}

void TSourceTable::SetJoinDepth() {
    for (const auto& link : JoinLinks) {
        if (link->JoinKind == kJoinPlain) continue;
        link->Target->JoinPosition = static_cast<int16_t>(JoinPosition + 1);
        link->Target->SetJoinDepth();
    }
}

void TSourceTable::CheckJoinConditions() {
    for (const auto& link : JoinLinks)
        if (link->JoinKind != kJoinPlain && link->Condition)
            Query->CheckCondition(*link->Condition);
}

void TSourceTable::FreeJoinLinks() noexcept {
    while (!JoinLinks.empty()) JoinLinks.pop_back();
}

// ---- reading ---------------------------------------------------------------------------

void TSourceTable::ReadFirstRecord() {
    Cursor->First();
    ReadNextRecord();
}

void TSourceTable::ReadNextRecord() {
    if (RecordBuffer.size() < Cursor->GetRecordSize()) AllocRecordBuffer();
    const uint16_t code = Cursor->GetNextRecord(RecordBuffer);
    AtEnd = code == OSTRIM_EOF;
    if (code != 0 && !AtEnd) Cursor->CheckError(code, {});
    // No row: every column reads as NULL, as an unmatched outer table's must.
    if (AtEnd) Cursor->ClearRecordBuffer(RecordBuffer);
}

namespace {

bool MatchAllLinks(const std::vector<std::unique_ptr<TJoin>>& links) {
    for (const auto& link : links)
        if (!link->FindFirstMatch()) return false;
    return true;
}

void PositionAllLinks(const std::vector<std::unique_ptr<TJoin>>& links) {
    for (const auto& link : links) link->FindFirstMatch();
}

}  // namespace

bool TSourceTable::FirstRow(uint8_t joinKind) {
    ReadFirstRecord();
    if (AtEnd) {
        // The targets of an unmatched outer table are positioned too, so they read as the
        // rows (or the NULLs) this one's NULLs lead to.
        if (joinKind == kJoinLeft) PositionAllLinks(JoinLinks);
        return false;
    }
    return MatchFromCurrent();
}

bool TSourceTable::ContinueRow() {
    ReadNextRecord();
    if (AtEnd) {
        PositionAllLinks(JoinLinks);
        return false;
    }
    return MatchFromCurrent();
}

bool TSourceTable::MatchFromCurrent() {
    while (!AtEnd) {
        if (MatchAllLinks(JoinLinks)) return true;
        ReadNextRecord();
    }
    return false;
}

bool TSourceTable::NextRow() {
    if (JoinLinks.empty()) {
        ReadNextRecord();
        return !AtEnd;
    }
    if (AdvanceLinks(static_cast<int>(JoinLinks.size()) - 1)) return true;
    ReadNextRecord();
    return MatchFromCurrent();
}

bool TSourceTable::AdvanceLinks(int index) {
    if (index < 0) return false;
    TJoin& link = *JoinLinks[size_t(index)];
    if (link.Target->NextRow()) return true;
    if (!AdvanceLinks(index - 1)) return false;
    // The owner's row is the same, so the link's filter still holds for it.
    const bool found = link.Target->FirstRow(link.JoinKind);
    return found || link.JoinKind == kJoinLeft;
}

}  // namespace ostrim
