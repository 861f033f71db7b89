#include "expression_tree.h"

namespace ostrim {

namespace {

bool IsAggregateCode(uint8_t code) noexcept {
    return code >= eocSum && code <= eocAvg;
}

}  // namespace

void FreeExpression(TExpToken*& ref) noexcept {
    if (!ref) return;
    // The nodes being freed lend their Parent links as the work list and then as the chain
    // handed to the pool: no recursion, no allocation.
    TExpToken* pending = ref;
    pending->Parent = nullptr;
    TExpToken* done = nullptr;
    auto push = [&pending](TExpToken* child) noexcept {
        if (!child) return;
        child->Parent = pending;
        pending = child;
    };
    while (pending) {
        TExpToken* node = pending;
        pending = node->Parent;
        push(node->Left);
        push(node->Right);
        if (node->Third != node->Left && node->Third != node->Right) {
            bool isArgument = false;
            for (TExpToken* a : node->Arguments) isArgument |= a == node->Third;
            if (!isArgument) push(node->Third);
        }
        for (TExpToken*& a : node->Arguments) {
            push(a);
            a = nullptr;
        }
        node->Left = node->Right = node->Third = nullptr;
        node->Parent = done;
        done = node;
    }
    ExpTokenPool().GiveChain(done);
    ref = nullptr;
}

ExpressionTree CloneExpression(const TExpToken* root) {
    if (!root) return {};
    ExpressionTree copy = NewExpToken();
    copy->Assign(*root);
    // Cut the borrowed links before anything else can fail, so that freeing a half-made copy
    // never reaches the source's nodes.
    copy->Left = copy->Right = nullptr;
    for (TExpToken*& a : copy->Arguments) a = nullptr;
    copy->Left = CloneExpression(root->Left).Release();
    copy->Right = CloneExpression(root->Right).Release();
    for (size_t i = 0; i < root->Arguments.size(); ++i)
        copy->Arguments[i] = CloneExpression(root->Arguments[i]).Release();
    return copy;
}

bool SameExpression(const TExpToken* a, const TExpToken* b) noexcept {
    if (!a || !b) return a == b;
    if (!a->EqualsNode(*b) || !SameExpression(a->Left, b->Left) ||
        !SameExpression(a->Right, b->Right) || a->Arguments.size() != b->Arguments.size())
        return false;
    for (size_t i = 0; i < a->Arguments.size(); ++i)
        if (!SameExpression(a->Arguments[i], b->Arguments[i])) return false;
    return true;
}

TExpToken* FindColumnReference(TExpToken* root) noexcept {
    if (!root) return nullptr;
    switch (root->Kind) {
        case enkColumn:
            return root;
        case enkUnary:
            return FindColumnReference(root->Left);
        case enkBinary:
        case enkPrefixCompare: {
            TExpToken* found = FindColumnReference(root->Left);
            return found ? found : FindColumnReference(root->Right);
        }
        case enkFunction:
        case enkPredicate:
            for (TExpToken* a : root->Arguments)
                if (TExpToken* found = FindColumnReference(a)) return found;
            return nullptr;
        default:
            return nullptr;
    }
}

bool ContainsColumnReference(const TExpToken* root) noexcept {
    return FindColumnReference(const_cast<TExpToken*>(root)) != nullptr;
}

bool ContainsAggregate(const TExpToken* root) noexcept {
    if (!root) return false;
    switch (root->Kind) {
        case enkUnary:
            return ContainsAggregate(root->Left);
        case enkBinary:
        case enkPrefixCompare:
            return ContainsAggregate(root->Left) || ContainsAggregate(root->Right);
        case enkFunction:
            if (IsAggregateCode(root->Code)) return true;
            [[fallthrough]];
        case enkPredicate:
            for (const TExpToken* a : root->Arguments)
                if (ContainsAggregate(a)) return true;
            return false;
        default:
            return false;
    }
}

namespace {

bool IsLogicalNode(const TExpToken* node, ExpOperatorCode code) noexcept {
    while (node && node->Kind == enkUnary && node->Code == eocNot) node = node->Left;
    return node && node->Kind == enkBinary && node->Code == code;
}

}  // namespace

bool IsOrNode(const TExpToken* node) noexcept {
    return IsLogicalNode(node, eocOr);
}
bool IsAndNode(const TExpToken* node) noexcept {
    return IsLogicalNode(node, eocAnd);
}

bool HasNotAncestor(const TExpToken* node) noexcept {
    while (node && node->Kind == enkBinary) node = node->Parent;
    return node && node->Kind == enkUnary && node->Code == eocNot;
}

bool IsUpperCall(const TExpToken* node) noexcept {
    return node && node->Kind == enkFunction && node->Code == eocUpper;
}

bool IsCaseFoldedColumn(const TExpToken* node) noexcept {
    return node && node->Kind == enkFunction &&
           (node->Code == eocUpper || node->Code == eocLower) && node->Arguments.size() == 1 &&
           node->Arguments[0] && node->Arguments[0]->Kind == enkColumn;
}

bool IsTextSearchCall(const TExpToken* node) noexcept {
    return node && node->Kind == enkFunction && node->Code == eocTextSearch;
}

ExpOperatorCode AggregateCodeOfName(std::string_view name) noexcept {
    static constexpr struct {
        std::string_view Name;
        ExpOperatorCode Code;
    } kAggregates[] = {{"SUM", eocSum}, {"RUNSUM", eocRunSum}, {"COUNT", eocCount},
                       {"MIN", eocMin}, {"MAX", eocMax},       {"AVG", eocAvg}};
    for (const auto& a : kAggregates)
        if (SameTextIgnoringCase(name, a.Name)) return a.Code;
    return eocNone;
}

}  // namespace ostrim
