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

// The walks below go down Left links in a loop and recurse only into the other links: a
// flat chain (a OR b OR ..., a + b + ...) is a left-deep spine as long as the chain, while
// the other links nest only as deep as the brackets, calls and sub-selects of the text (or
// as far as the stream reader lets a tree nest).

ExpressionTree CloneExpression(const TExpToken* root) {
    if (!root) return {};
    ExpressionTree copy = NewExpToken();
    TExpToken* to = copy.Get();
    for (const TExpToken* from = root;; from = from->Left) {
        to->Assign(*from);
        // Cut the borrowed links before anything else can fail, so that freeing a half-made
        // copy never reaches the source's nodes.
        to->Left = to->Right = nullptr;
        for (TExpToken*& a : to->Arguments) a = nullptr;
        to->Right = CloneExpression(from->Right).Release();
        for (size_t i = 0; i < from->Arguments.size(); ++i)
            to->Arguments[i] = CloneExpression(from->Arguments[i]).Release();
        if (!from->Left) break;
        to->Left = AllocExpToken();
        to = to->Left;
    }
    return copy;
}

bool SameExpression(const TExpToken* a, const TExpToken* b) noexcept {
    for (;; a = a->Left, b = b->Left) {
        if (!a || !b) return a == b;
        if (!a->EqualsNode(*b) || !SameExpression(a->Right, b->Right) ||
            a->Arguments.size() != b->Arguments.size())
            return false;
        for (size_t i = 0; i < a->Arguments.size(); ++i)
            if (!SameExpression(a->Arguments[i], b->Arguments[i])) return false;
    }
}

namespace {

// Operators whose operands hang from Left (and Right): the spine of a chain.
bool IsOperatorNode(const TExpToken& node) noexcept {
    return node.Kind == enkUnary || node.Kind == enkBinary || node.Kind == enkPrefixCompare;
}

}  // namespace

TExpToken* FindColumnReference(TExpToken* root) noexcept {
    // Left to right, the operands of a spine come bottom first: what hangs below its lowest
    // operator, then the right operands from the bottom up. So the lowest right operand
    // holding a column is remembered on the way down and searched only when nothing below
    // the spine holds one; every operand is looked at once.
    TExpToken* node = root;
    TExpToken* lowest = nullptr;
    while (node && IsOperatorNode(*node)) {
        if (node->Kind != enkUnary && ContainsColumnReference(node->Right)) lowest = node;
        node = node->Left;
    }
    if (node) {
        switch (node->Kind) {
            case enkColumn:
                return node;
            case enkFunction:
            case enkPredicate:
                for (TExpToken* a : node->Arguments)
                    if (TExpToken* found = FindColumnReference(a)) return found;
                break;
            default:
                break;
        }
    }
    return lowest ? FindColumnReference(lowest->Right) : nullptr;
}

bool ContainsColumnReference(const TExpToken* root) noexcept {
    for (const TExpToken* node = root; node; node = node->Left) {
        switch (node->Kind) {
            case enkColumn:
                return true;
            case enkUnary:
                continue;
            case enkBinary:
            case enkPrefixCompare:
                if (ContainsColumnReference(node->Right)) return true;
                continue;
            case enkFunction:
            case enkPredicate:
                for (const TExpToken* a : node->Arguments)
                    if (ContainsColumnReference(a)) return true;
                return false;
            default:
                return false;
        }
    }
    return false;
}

bool ContainsAggregate(const TExpToken* root) noexcept {
    for (const TExpToken* node = root; node; node = node->Left) {
        switch (node->Kind) {
            case enkUnary:
                continue;
            case enkBinary:
            case enkPrefixCompare:
                if (ContainsAggregate(node->Right)) return true;
                continue;
            case enkFunction:
                if (IsAggregateCode(node->Code)) return true;
                [[fallthrough]];
            case enkPredicate:
                for (const TExpToken* a : node->Arguments)
                    if (ContainsAggregate(a)) return true;
                return false;
            default:
                return false;
        }
    }
    return false;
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
