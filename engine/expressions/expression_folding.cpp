/*
 * Builds a prepared copy of an expression tree, in which operands that read no column are already
 * evaluated and suitable wildcard patterns have become prefix compares. The source tree is only
 * read: nodes are copied without their links, then given children of their own. Column-free
 * operands are evaluated first and converted to the type they are compared with only if the value
 * survives unchanged; the wildcard tests follow, since they need the finished constant. The small
 * functions at the end change existing nodes in place.
 */
#include "expression_folding.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "evaluator.h"
#include "field_types.h"
#include "operator_eval.h"
#include "value_conversion.h"
#include "value_layout.h"

namespace ostrim {

namespace {

// Relies on the comparison codes being contiguous, 3 to 8; a new code placed between them would
// count as a comparison too.
bool IsComparison(ExpOperatorCode code) noexcept {
    return code >= eocEqual && code <= eocLessOrEqual;
}

// The node alone: every link and argument cut, so the copy never shares a child.
ExpressionTree CopyAlone(const TExpToken& node) {
    ExpressionTree copy = NewExpToken();
    copy->Assign(node);
    // Assign brings over the source's own child pointers, so they must go before new children are
    // attached. Cursor and SubQuery are references, not children, and stay.
    copy->Left = copy->Right = copy->Third = nullptr;
    copy->Arguments.clear();
    return copy;
}

// Removes the trailing run of wildcard from a string constant; returns the text left.
size_t StripTrailing(TExpToken& constant, char wildcard) {
    // Callers first check EndsWithWildcardRun, so at least one character stays and at least one is
    // removed.
    const std::string_view text = constant.ValueString();
    size_t kept = text.size();
    while (kept > 0 && text[kept - 1] == wildcard) --kept;
    const auto removed = static_cast<int32_t>(text.size() - kept);
    constant.Value()[kept] = 0;
    // "abc**" with its zero has DataSize 6 and drops to 4. Stored without a zero it has 5, and 5 -
    // 2 would leave no room for the terminator, so the maximum picks 4.
    constant.SetDataSize(std::max(constant.DataSize - removed, static_cast<int32_t>(kept + 1)));
    return kept;
}

// Holds what stays the same during one preparation. Prepare makes the nodes and Finish fills each
// in by kind, calling back into Prepare for operands, so recursion depth follows the right
// operands and arguments.
class Preparer {
  public:
    Preparer(ColumnValueReader* reader, PrepareOptions options, EngineLocale locale) noexcept
        : reader_(reader), options_(options), locale_(locale) {}

    ExpressionTree Prepare(const TExpToken& node) {
        ExpressionTree copy = CopyAlone(node);
        // A flat chain (a OR b OR ..., a + b + ...) hangs down the left operands of binary
        // nodes: its copy is made down the spine in a loop and finished from the bottom up,
        // every node after its left operand, so that only the right operands recurse.
        std::vector<std::pair<const TExpToken*, TExpToken*>> spine;
        const TExpToken* from = &node;
        TExpToken* to = copy.Get();
        // For (a OR b) OR c the spine holds the outer OR, then the inner one, and the walk stops
        // at a. Finish then runs on a, on the inner OR, which adds b, and on the outer OR, which
        // adds c.
        while (IsSpineNode(*from) && from->Left) {
            spine.emplace_back(from, to);
            to->Left = CopyAlone(*from->Left).Release();
            to->Left->Parent = to;
            from = from->Left;
            to = to->Left;
        }
        Finish(*from, *to);
        for (auto at = spine.rbegin(); at != spine.rend(); ++at) Finish(*at->first, *at->second);
        return copy;
    }

  private:
    static bool IsSpineNode(const TExpToken& node) noexcept {
        // Prefix compares count as well, because a tree that was already prepared can be prepared
        // again and they keep their value in Left.
        return node.Kind == enkBinary || node.Kind == enkPrefixCompare;
    }

    // Everything of node's copy c but the left operand of a binary node, which the spine
    // walk has made.
    void Finish(const TExpToken& node, TExpToken& c) {
        // Columns, constants and subselects fall to the default: the copied fields are all they
        // need.
        switch (node.Kind) {
            case enkUnary:
                Link(c, c.Left, node.Left);
                break;
            case enkBinary:
                if (IsComparison(node.Code))
                    Comparison(node, c);
                else
                    Link(c, c.Right, node.Right);
                break;
            case enkPrefixCompare:
                // Already prepared: its operands are copied with it, never shared.
                Link(c, c.Right, node.Right);
                break;
            case enkFunction:
                c.Arguments.reserve(node.Arguments.size());
                // An argument has no opposite operand to take a type from, so it serves as its own
                // target. Null slots are kept, so that positions still match.
                for (const TExpToken* a : node.Arguments)
                    c.Arguments.push_back(a ? Operand(c, *a, *a).Release() : nullptr);
                break;
            case enkPredicate:
                Predicate(node, c);
                break;
            default:
                break;
        }
    }

    void Link(TExpToken& parent, TExpToken*& link, const TExpToken* child) {
        if (!child) return;
        link = Prepare(*child).Release();
        link->Parent = &parent;
    }

    // A column-referencing operand is prepared; any other is folded against target.
    ExpressionTree Operand(TExpToken& parent, const TExpToken& target, const TExpToken& operand) {
        ExpressionTree prepared = ContainsColumnReference(&operand)
                                      ? Prepare(operand)
                                      : EvaluateConstantOperand(target, operand, reader_, locale_);
        prepared->Parent = &parent;
        return prepared;
    }

    static bool FoldedCaseOperands(const TExpToken* left, const TExpToken* right) noexcept {
        // The function codes must agree as well, so a pair that applies two different functions
        // gets no flag.
        return IsCaseFoldedColumn(left) && IsUpperCall(right) && left->Code == right->Code;
    }

    void Comparison(const TExpToken& node, TExpToken& c) {
        if (!node.Left || !node.Right) {
            Link(c, c.Right, node.Right);
            return;
        }
        if (FoldedCaseOperands(node.Left, node.Right)) c.CaseInsensitive = 1;
        // The left operand supplies the type, so a constant on the right is converted to the
        // column's type once, here, rather than left in its own.
        c.Right = Operand(c, *node.Left, *node.Right).Release();
        TExpToken& right = *c.Right;
        if (right.Kind != enkConstant || right.DataType != ftString ||
            (node.Code != eocEqual && node.Code != eocNotEqual))
            return;
        // With the CaseInsensitive option every string equality becomes a prefix compare, wildcard
        // or not; without it only a text such as "Smi*" does.
        if (!options_.CaseInsensitive && !EndsWithWildcardRun(right.ValueString(), '*')) return;
        c.Kind = enkPrefixCompare;
        c.CaseInsensitive = options_.CaseInsensitive;
        // A length of 0 marks a compare without a prefix, and any asterisks then stay in the
        // constant. Otherwise "Smi*" becomes "Smi" with length 3, and the length is at least 1.
        c.PrefixLength = 0;
        if (options_.NoPartialCompare || !EndsWithWildcardRun(right.ValueString(), '*')) return;
        c.PrefixLength = static_cast<int32_t>(StripTrailing(right, '*'));
    }

    void Predicate(const TExpToken& node, TExpToken& c) {
        const auto& args = node.Arguments;
        const TExpToken* first = args.empty() ? nullptr : args[0];
        switch (node.Code) {
            case eocLike:
            case eocNotLike: {
                // Without both operands there is nothing to rewrite, so the general loop at the
                // end copies what is there.
                if (args.size() < 2 || !first || !args[1]) break;
                c.CaseInsensitive = FoldedCaseOperands(first, args[1]);
                ExpressionTree value = Prepare(*first);
                value->Parent = &c;
                ExpressionTree pattern = Operand(c, *first, *args[1]);
                const std::string_view text = pattern->ValueString();
                // Only a pattern whose wildcards all stand at the end is a plain prefix test.
                // "ab%" becomes an equality on "ab" with length 2, while "%ab", "a%b" and "a_%"
                // remain LIKE.
                if (pattern->Kind == enkConstant && pattern->DataType == ftString &&
                    EndsWithWildcardRun(text, '%') && text.find('_') == std::string_view::npos) {
                    c.Kind = enkPrefixCompare;
                    c.Code = node.Code == eocLike ? eocEqual : eocNotEqual;
                    c.PrefixLength = static_cast<int32_t>(StripTrailing(*pattern, '%'));
                    c.Left = value.Release();
                    c.Right = pattern.Release();
                } else {
                    c.Arguments.reserve(2);
                    c.Arguments.push_back(value.Release());
                    c.Arguments.push_back(pattern.Release());
                }
                return;
            }
            case eocInList:
            case eocNotInList:
            case eocBetween:
            case eocNotBetween: {
                if (!first) break;
                // One flag covers the whole list, so a single value without the matching function
                // call clears it for all of them.
                bool folded = IsCaseFoldedColumn(first) && args.size() > 1;
                for (size_t i = 1; i < args.size() && folded; ++i)
                    folded = IsUpperCall(args[i]) && args[i]->Code == first->Code;
                c.CaseInsensitive = folded;
                c.Arguments.reserve(args.size());
                ExpressionTree value = Prepare(*first);
                value->Parent = &c;
                c.Arguments.push_back(value.Release());
                // List values and BETWEEN bounds are each folded against the first argument, the
                // tested value, and a null entry keeps its place.
                for (size_t i = 1; i < args.size(); ++i)
                    c.Arguments.push_back(args[i] ? Operand(c, *first, *args[i]).Release()
                                                  : nullptr);
                return;
            }
            default:
                break;
        }
        // IN (SELECT ...) and anything else: every argument prepared as it is.
        c.Arguments.reserve(args.size());
        // Nothing is folded at this level, as these arguments have no common target type; folding
        // still happens inside each one.
        for (const TExpToken* a : args) {
            ExpressionTree prepared = a ? Prepare(*a) : ExpressionTree();
            if (prepared) prepared->Parent = &c;
            c.Arguments.push_back(prepared.Release());
        }
    }

    ColumnValueReader* reader_;
    PrepareOptions options_;
    EngineLocale locale_;
};

}  // namespace

// Starts a new Preparer for each call, so no state carries over from one preparation to the next.
ExpressionTree PrepareExpression(const TExpToken& node, ColumnValueReader* reader,
                                 PrepareOptions options, EngineLocale locale) {
    return Preparer(reader, options, locale).Prepare(node);
}

// Evaluates an operand that reads no column and offers the result in target's type. It returns the
// converted constant only if both checks below pass, otherwise the value in its own type, so a
// caller must look at the DataType of what it gets. The operand's Text is kept either way.
ExpressionTree EvaluateConstantOperand(const TExpToken& target, const TExpToken& operand,
                                       ColumnValueReader* reader, EngineLocale locale) {
    ExpressionTree value = EvaluateExpression(operand, nullptr, reader, locale);
    value->Text = operand.Text;
    // A null has nothing to convert, strings are left as text, and a value already of the target
    // type is finished.
    if (value->IsNull || value->DataType == ftString || value->DataType == target.DataType)
        return value;
    uint8_t converted[kConversionBufferSize] = {};
    const std::span<const uint8_t> source(value->Value(),
                                          static_cast<size_t>(std::max(value->DataSize, 0)));
    if (!CoerceValueToType(source, value->DataType, target.DataType, target.Scale,
                           std::span<uint8_t>(converted)))
        return value;
    ExpressionTree candidate = NewExpToken();
    TExpToken& c = *candidate;
    c.Text = operand.Text;
    c.Kind = enkConstant;
    c.DataType = target.DataType;
    c.SubType = target.SubType;
    c.Scale = target.Scale;
    // Uses the larger of the declared size and the type's layout size, but not more than the
    // conversion buffer, since that many bytes are copied out of it.
    const int32_t size =
        std::clamp<int32_t>(std::max<int32_t>(target.DataSize, ValueLayoutSize(target.DataType)), 0,
                            kConversionBufferSize);
    c.SetDataSize(size);
    std::memcpy(c.Value(), converted, static_cast<size_t>(size));
    // Folded only where the column's type holds the very value: 2.5 is no integer, 70000 no
    // smallint, -1 no word and 10:00 on 1 March no date, and a comparison with the cut value
    // would mean something else than the one written.
    ExpressionTree same = NewExpToken();
    same->DataType = ftBoolean;
    same->SetDataSize(2);
    // First check: the converted value must equal the original under the evaluator's own rules.
    // 2.5 cut to the integer 2 fails here, and 3.0 turned into 3 passes.
    EvaluateBinaryOperator(eocEqual, c, *value, locale, *same);
    if (same->ValueInt16() == 0) return value;
    // A BCD equals a float at four places, so 12.34567 "equals" the amount 12.3457: the
    // value must also come back unchanged from the column's type, or the constant stays.
    uint8_t back[kConversionBufferSize] = {};
    if (!CoerceValueToType(std::span<const uint8_t>(c.Value(), static_cast<size_t>(size)),
                           c.DataType, value->DataType, value->Scale, std::span<uint8_t>(back)))
        return value;
    // Second check: the way back must reproduce the original bytes. A type without a layout width
    // offers nothing to compare, so its value stays as it was.
    const auto width = static_cast<size_t>(ValueLayoutSize(value->DataType));
    if (width == 0 || std::memcmp(back, value->Value(), width) != 0) return value;
    return candidate;
}

// True when the wildcard occurs only as one unbroken run at the end, after at least one other
// character: "abc**" passes, while "", "**", "abc" and "a*b*" do not.
bool EndsWithWildcardRun(std::string_view text, char wildcard) noexcept {
    if (text.empty() || text.front() == wildcard) return false;
    const size_t first = text.find(wildcard);
    if (first == std::string_view::npos) return false;
    return text.find_first_not_of(wildcard, first) == std::string_view::npos;
}

// Gives the operator that keeps the meaning once the operands change sides; it is not a negation,
// so < becomes > and not >=. Equality and inequality read the same both ways and stay. The
// operands themselves are not moved.
void MirrorComparison(TExpToken& node) noexcept {
    switch (node.Code) {
        case eocGreater:
            node.Code = eocLess;
            break;
        case eocLess:
            node.Code = eocGreater;
            break;
        case eocGreaterOrEqual:
            node.Code = eocLessOrEqual;
            break;
        case eocLessOrEqual:
            node.Code = eocGreaterOrEqual;
            break;
        default:
            break;
    }
}

void SwapOperands(TExpToken& node) noexcept {
    std::swap(node.Left, node.Right);
}

// Does both halves together, so the result means the same: 5 < x becomes x > 5. Either half alone
// would change the meaning of an ordering comparison.
void ReverseComparison(TExpToken& node) noexcept {
    MirrorComparison(node);
    SwapOperands(node);
}

// Rewrites only the Left and Right links of the two parents. A node without a parent makes the
// call do nothing, and the nodes' own Parent fields are not touched.
void ExchangeNodes(TExpToken& a, TExpToken& b) noexcept {
    TExpToken* aParent = a.Parent;
    TExpToken* bParent = b.Parent;
    if (!aParent || !bParent) return;
    if (aParent->Left == &a)
        aParent->Left = &b;
    else if (aParent->Right == &a)
        aParent->Right = &b;
    // Looked at after the first change, as the optimiser's reordering expects.
    if (bParent->Left == &b)
        bParent->Left = &a;
    else if (bParent->Right == &b)
        bParent->Right = &a;
}

}  // namespace ostrim
