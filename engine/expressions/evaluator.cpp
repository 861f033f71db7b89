#include "evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bcd.h"
#include "case_map.h"
#include "date_utils.h"
#include "engine_error.h"
#include "field_types.h"
#include "like_pattern.h"
#include "little_endian.h"
#include "numeric_utils.h"
#include "operator_eval.h"
#include "operator_rules.h"
#include "string_utils.h"
#include "value_conversion.h"
#include "value_layout.h"

namespace ostrim {

namespace {

[[noreturn]] void RaiseInternal(std::string_view message) {
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(message)});
}

// A function or predicate code nothing evaluates; an answer of 0 or FALSE would pass for one.
[[noreturn]] void RaiseUnknownCode(const TExpToken& node) {
    RaiseInternal("Internal error: unknown operator code " + std::to_string(node.Code) + " of '" +
                  node.Text + "'");
}

int32_t ValueSize(const TExpToken& node) noexcept {
    return std::clamp(node.DataSize, 0, node.ValueCapacity());
}

void AssignIfDifferent(std::string& to, const std::string& from) {
    const size_t n = from.size();
    if (to.size() == n) {
        // Names are short: a loop beats a call into the library here.
        const char *a = to.data(), *b = from.data();
        size_t i = 0;
        while (i < n && a[i] == b[i]) ++i;
        if (i == n) return;
    }
    to = from;
}

// A result is a copy of the node it is the value of, its text, names and binding included
// (a caller or the column reader may name it by them), but without its links and arguments:
// it can never reach the source tree's children. The strings reuse a recycled node's
// storage, so the per-record copy does not allocate once the nodes are warm.
void CopyForResult(TExpToken& r, const TExpToken& n) {
    // A reused node mostly holds these names already, from this node on the record before.
    AssignIfDifferent(r.Text, n.Text);
    AssignIfDifferent(r.ColumnName, n.ColumnName);
    AssignIfDifferent(r.TableName, n.TableName);
    r.Kind = n.Kind;
    r.Code = n.Code;
    r.OptimizeLevel = n.OptimizeLevel;
    r.IndexDeclined = n.IndexDeclined;
    r.EstimatedCount = n.EstimatedCount;
    r.EstimatedCost = n.EstimatedCost;
    r.AndDepth = n.AndDepth;
    r.FieldNumber = n.FieldNumber;
    r.Cursor = n.Cursor;
    r.SubQuery = n.SubQuery;
    r.IsNull = n.IsNull;
    r.IsParameter = n.IsParameter;
    r.PrefixLength = n.PrefixLength;
    r.CaseInsensitive = n.CaseInsensitive;
    r.DataType = n.DataType;
    r.SubType = n.SubType;
    r.Scale = n.Scale;
    r.FromStringConstant = n.FromStringConstant;
    r.SavedType = n.SavedType;
    r.SavedSubType = n.SavedSubType;
    r.SavedSize = n.SavedSize;
    r.SavedScale = n.SavedScale;
    r.QuoteChar = n.QuoteChar;
    const int32_t size = ValueSize(n);
    r.SetDataSize(size);
    if (size && (n.Kind == enkConstant || n.Kind == enkColumn || n.Kind == enkSubSelect))
        std::memcpy(r.Value(), n.Value(), static_cast<size_t>(size));
    else if (size)
        std::memset(r.Value(), 0, static_cast<size_t>(size));  // operators write into zeros
}

// Makes r a copy of another result's value.
void CopyValue(TExpToken& r, const TExpToken& v) {
    r.DataType = v.DataType;
    r.SubType = v.SubType;
    r.Scale = v.Scale;
    r.IsNull = v.IsNull;
    if (!r.Cursor) r.Cursor = v.Cursor;
    r.FieldNumber = v.FieldNumber;
    const int32_t size = ValueSize(v);
    r.SetDataSize(size);
    if (size) std::memcpy(r.Value(), v.Value(), static_cast<size_t>(size));
}

void SetNull(TExpToken& r) noexcept {
    r.IsNull = 1;
    std::memset(r.Value(), 0, static_cast<size_t>(ValueSize(r)));
}

void SetBooleanShape(TExpToken& r) {
    r.DataType = ftBoolean;
    r.SubType = 0;
    r.Scale = 0;
    r.SetDataSize(2);
}

// The C-string routines need the text terminated inside the value.
char* TerminatedText(TExpToken& node) {
    const int32_t size = ValueSize(node);
    if (size == 0 || !std::memchr(node.Value(), 0, static_cast<size_t>(size))) {
        node.SetDataSize(size + 1);
        node.Value()[size] = 0;
    }
    return reinterpret_cast<char*>(node.Value());
}

// The length REPLACE gives text, which ReplacedLength counts in 32 bits: a result that may
// not fit is counted here in 64 first, so a large memo is refused instead of wrapping.
int32_t CheckedReplacedLength(std::string_view search, std::string_view replacement,
                              std::string_view text) {
    if (!search.empty() && replacement.size() > search.size()) {
        const uint64_t growth = replacement.size() - search.size();
        const uint64_t most = text.size() + text.size() / search.size() * growth;
        if (most >= uint64_t(std::numeric_limits<int32_t>::max())) {
            const uint64_t length = text.size() + uint64_t(StrOccurrences(search, text)) * growth;
            if (length >= uint64_t(std::numeric_limits<int32_t>::max()))
                RaiseInternal("REPLACE function result is too large");
        }
    }
    return ReplacedLength(search, replacement, text);
}

}  // namespace

// Where an evaluation takes its result nodes: the process pool, or a reusable evaluator's
// own spares, which skip the pool's lock and reset (every field a result carries is written
// afresh by CopyForResult).
class EvaluationNodes {
  public:
    explicit EvaluationNodes(std::vector<TExpToken*>* spares) : spares_(spares) {
        if (spares_) shapeRules_.resize(kShapeRules);
    }
    TExpToken* Take() {
        if (spares_ && !spares_->empty()) {
            TExpToken* node = spares_->back();
            spares_->pop_back();
            return node;
        }
        return AllocExpToken();
    }
    void Give(TExpToken* node) noexcept {
        if (!node) return;
        if (spares_ && spares_->size() < spares_->capacity()) {
            spares_->push_back(node);  // never reallocates: reserved up front
        } else {
            ReleaseExpToken(node);
        }
    }

    // The result shapes of arithmetic operators, worked out by the type rules from the
    // operand shapes and kept for the next record, whose operands nearly always have the
    // same shapes. Only a reusable evaluator keeps them.
    struct ShapeRule {
        ExpOperatorCode Code = eocNone;
        TValueShape Left, Right, SoFar, Shape;
        bool Known = false;
    };
    ShapeRule* ShapeRuleFor(ExpOperatorCode code, const TValueShape& left,
                            const TValueShape& right) noexcept {
        if (shapeRules_.empty()) return nullptr;
        const size_t i = (size_t(code) * 31u + left.Type * 7u + right.Type + size_t(left.Size) +
                          size_t(right.Size) * 3u) &
                         (kShapeRules - 1);
        return &shapeRules_[i];
    }

    // REPLACE's work text, kept with the nodes so that a filter's evaluator reuses it.
    std::string ReplaceText;

    // The operators of a chain on the way down, each with the value of its right operand
    // when that came first (AND, OR): a constant of the tree, or a result node of its own.
    // Kept here so that a filter reuses the storage record after record.
    struct PendingOperator {
        const TExpToken* Node;
        const TExpToken* Right;
        TExpToken* OwnedRight;
    };
    std::vector<PendingOperator> Chain;

  private:
    static constexpr size_t kShapeRules = 16;

    std::vector<TExpToken*>* spares_;
    std::vector<ShapeRule> shapeRules_;
};

namespace {

// One result node, given back where it came from.
class Scratch {
  public:
    Scratch(TExpToken* node, EvaluationNodes& nodes) noexcept : node_(node), nodes_(&nodes) {}
    Scratch(Scratch&& other) noexcept
        : node_(std::exchange(other.node_, nullptr)), nodes_(other.nodes_) {}
    Scratch& operator=(Scratch&& other) noexcept {
        if (this != &other) {
            nodes_->Give(node_);
            node_ = std::exchange(other.node_, nullptr);
            nodes_ = other.nodes_;
        }
        return *this;
    }
    ~Scratch() { nodes_->Give(node_); }
    TExpToken& operator*() const noexcept { return *node_; }
    TExpToken* operator->() const noexcept { return node_; }
    TExpToken* Get() const noexcept { return node_; }
    explicit operator bool() const noexcept { return node_ != nullptr; }
    // Every result node is a node of the process pool without links, so a caller may own
    // it and free it with FreeExpression.
    ExpressionTree ToTree() noexcept { return ExpressionTree(Detach()); }
    TExpToken* Detach() noexcept { return std::exchange(node_, nullptr); }

  private:
    TExpToken* node_;
    EvaluationNodes* nodes_;
};

// An operand's value: a constant of the tree is read where it stands, anything else is a
// result node of its own.
class Operand {
  public:
    explicit Operand(const TExpToken& borrowed) noexcept : node_(&borrowed) {}
    explicit Operand(Scratch owned) noexcept : owned_(std::move(owned)), node_(owned_->Get()) {}
    const TExpToken& operator*() const noexcept { return *node_; }
    const TExpToken* operator->() const noexcept { return node_; }
    bool Borrowed() const noexcept { return !owned_.has_value(); }
    TExpToken& Owned() noexcept { return **owned_; }
    void Own(Scratch copy) noexcept {
        owned_.emplace(std::move(copy));
        node_ = owned_->Get();
    }
    // The result node, given up to the caller; null for a constant of the tree.
    TExpToken* Detach() noexcept { return owned_ ? owned_->Detach() : nullptr; }

  private:
    std::optional<Scratch> owned_;
    const TExpToken* node_;
};

class Evaluator {
  public:
    Evaluator(const uint8_t* record, ColumnValueReader* reader, EngineLocale locale,
              EvaluationNodes& nodes) noexcept
        : record_(record), reader_(reader), locale_(locale), nodes_(nodes) {}

    Scratch Eval(const TExpToken* node) {
        if (!node) RaiseInternal("Internal error: expression operand missing");
        return Eval(*node);
    }

    Scratch Eval(const TExpToken& node) {
        if (node.Kind == enkBinary || node.Kind == enkPrefixCompare) return Chain(node);
        Scratch result = Result(node);
        TExpToken& r = *result;
        switch (node.Kind) {
            case enkUnary: {
                Operand operand = Use(node.Left);
                EvaluateUnaryOperator(node.Code, *operand, r);
                break;
            }
            case enkColumn:
                if (reader_)
                    reader_->ReadColumn(node, record_, r);
                else if (!node.FromStringConstant)
                    RaiseInternal("Internal error: Column '" + node.ColumnName +
                                  "' specified illegally");
                break;
            case enkFunction:
                Function(node, r);
                break;
            case enkPredicate:
                Predicate(node, r);
                break;
            default:
                break;  // constants and sub-selects are their copies
        }
        // A value: constants and columns carry no operator code.
        r.Kind = node.Kind == enkSubSelect ? enkColumn : enkConstant;
        r.Code = eocNone;
        return result;
    }

  private:
    Operand Use(const TExpToken* node) {
        if (!node) RaiseInternal("Internal error: expression operand missing");
        return Use(*node);
    }
    Operand Use(const TExpToken& node) {
        if (node.Kind == enkConstant) return Operand(node);
        return Operand(Eval(node));
    }
    // The operand's text, terminated inside its value for the C-string routines.
    const char* Terminated(Operand& operand) {
        if (operand.Borrowed()) {
            const TExpToken& n = *operand;
            const auto size = static_cast<size_t>(ValueSize(n));
            if (size && std::memchr(n.Value(), 0, size))
                return reinterpret_cast<const char*>(n.Value());
            operand.Own(Eval(n));
        }
        return TerminatedText(operand.Owned());
    }

    static bool IsLogical(const TExpToken& node) noexcept {
        return node.Kind == enkBinary && (node.Code == eocAnd || node.Code == eocOr);
    }

    // Gives back the right operands a failed chain still holds.
    class ChainGuard {
      public:
        explicit ChainGuard(EvaluationNodes& nodes) noexcept
            : nodes_(nodes), base_(nodes.Chain.size()) {}
        ~ChainGuard() {
            while (nodes_.Chain.size() > base_) {
                nodes_.Give(nodes_.Chain.back().OwnedRight);
                nodes_.Chain.pop_back();
            }
        }
        ChainGuard(const ChainGuard&) = delete;
        ChainGuard& operator=(const ChainGuard&) = delete;
        size_t Base() const noexcept { return base_; }

      private:
        EvaluationNodes& nodes_;
        size_t base_;
    };

    // Binary and prefix comparison nodes. A flat chain (a OR b OR ..., a + b + ...) hangs
    // down their left operands: the walk goes down it in a loop and works the values out
    // from the bottom up, so that only the right operands recurse. AND and OR take their
    // right operand first, on the way down; when it decides, the walk stops there and
    // nothing below is read.
    [[gnu::noinline]] Scratch Chain(const TExpToken& top) {
        auto& chain = nodes_.Chain;
        ChainGuard guard(nodes_);
        std::optional<Operand> value;
        const TExpToken* node = &top;
        while (node->Kind == enkBinary || node->Kind == enkPrefixCompare) {
            if (IsLogical(*node)) {
                Operand right = Use(node->Right);
                const bool rightTrue = right->ValueInt16() != 0;
                if (node->Code == eocAnd ? !rightTrue : rightTrue) {
                    Scratch r = Result(*node);
                    CopyValue(*r, *right);
                    value.emplace(std::move(r));
                    break;
                }
                chain.push_back({node, &*right, nullptr});
                chain.back().OwnedRight = right.Detach();
            } else {
                chain.push_back({node, nullptr, nullptr});
            }
            node = node->Left;
            if (!node) RaiseInternal("Internal error: expression operand missing");
        }
        // A column at the bottom of an operator chain is read where it stands in the record.
        std::optional<TOperandValue> bottom;
        if (!value) {
            TOperandValue v;
            if (chain.size() > guard.Base() && InPlace(*node, v))
                bottom = v;
            else
                value.emplace(Use(*node));
        }
        while (chain.size() > guard.Base()) {
            const EvaluationNodes::PendingOperator step = chain.back();
            chain.pop_back();
            std::optional<Operand> right;
            if (step.OwnedRight)
                right.emplace(Scratch(step.OwnedRight, nodes_));
            else if (step.Right)
                right.emplace(*step.Right);
            Scratch r = Result(*step.Node);
            Binary(*step.Node, bottom ? *bottom : OperandValueOf(**value),
                   right ? &**right : nullptr, *r);
            bottom.reset();
            value.emplace(std::move(r));
        }
        Scratch result(value->Detach(), nodes_);
        result->Kind = enkConstant;
        result->Code = eocNone;
        return result;
    }

    Scratch Result(const TExpToken& node) {
        Scratch result(nodes_.Take(), nodes_);
        CopyForResult(*result, node);
        return result;
    }

    // The result shape of an arithmetic operator: kept with the result node while the
    // operands keep their shapes, which over a filter's records they nearly always do.
    void SetArithmeticShape(ExpOperatorCode code, TExpToken& r, const TValueShape& left,
                            const TValueShape& right) {
        const TValueShape soFar{r.DataType, r.SubType, r.DataSize, r.Scale};
        EvaluationNodes::ShapeRule* rule = nodes_.ShapeRuleFor(code, left, right);
        if (rule && rule->Known && rule->Code == code && SameShape(rule->Left, left) &&
            SameShape(rule->Right, right) && SameShape(rule->SoFar, soFar)) {
            SetShape(r, rule->Shape);
            return;
        }
        const TValueShape shape = GetBinaryResultShape(code, left, right, soFar);
        if (shape.Size == std::numeric_limits<int32_t>::max())
            RaiseEngineError(OSTRIM_BLOBLIMIT, {.Message = "concatenated text too long"});
        SetShape(r, shape);
        if (rule) *rule = {code, left, right, soFar, shape, true};
    }
    static void SetShape(TExpToken& r, const TValueShape& shape) {
        r.SetDataSize(shape.Size);
        r.DataType = shape.Type;
        r.SubType = shape.SubType;
        r.Scale = shape.Scale;
    }
    static bool SameShape(const TValueShape& a, const TValueShape& b) noexcept {
        return a.Type == b.Type && a.SubType == b.SubType && a.Size == b.Size && a.Scale == b.Scale;
    }

    // The node's value from its left operand's and, for AND and OR, its right operand's
    // (the others take theirs here).
    [[gnu::noinline]] void Binary(const TExpToken& node, const TOperandValue& left,
                                  const TExpToken* logicalRight, TExpToken& r) {
        if (IsLogical(node)) {
            SetBooleanShape(r);  // what the type rules give AND and OR
            Apply(node.Code, left, OperandValueOf(*logicalRight), r);
            return;
        }
        TOperandValue right;
        std::optional<Operand> owned;
        if (!node.Right || !InPlace(*node.Right, right)) {
            owned.emplace(Use(node.Right));
            right = OperandValueOf(**owned);
        }
        if (node.Kind == enkPrefixCompare) {
            SetBooleanShape(r);
            TResultValue value = ResultOf(r);
            if (left.Type == ftString || left.Type == ftBlob)
                EvaluatePrefixValues(node.Code, node.PrefixLength, node.CaseInsensitive, left,
                                     right, locale_, value);
            else
                EvaluateBinaryValues(node.Code, left, right, locale_, value);
            r.IsNull = value.IsNull;
            return;
        }
        // Comparisons always give a boolean; only arithmetic needs the full type rules.
        if (node.Code >= eocEqual && node.Code <= eocLessOrEqual)
            SetBooleanShape(r);
        else
            SetArithmeticShape(node.Code, r, ShapeOf(left), ShapeOf(right));
        Apply(node.Code, left, right, r);
    }

    static TResultValue ResultOf(TExpToken& r) noexcept {
        r.IsNull = 0;
        return {std::span<uint8_t>(r.Value(), size_t(r.ValueCapacity())), r.DataSize, r.DataType,
                r.Scale, false};
    }
    void Apply(ExpOperatorCode code, const TOperandValue& left, const TOperandValue& right,
               TExpToken& r) {
        TResultValue value = ResultOf(r);
        EvaluateBinaryValues(code, left, right, locale_, value);
        r.IsNull = value.IsNull;
    }
    static TValueShape ShapeOf(const TOperandValue& v) noexcept {
        return {v.Type, v.SubType, v.Size, v.Scale};
    }

    // A column operand's value in place in the record, when the reader offers it.
    bool InPlace(const TExpToken& node, TOperandValue& value) {
        if (node.Kind != enkColumn || !reader_) return false;
        value = {};
        value.Size = ValueSize(node);
        value.Type = node.DataType;
        value.SubType = node.SubType;
        value.Scale = node.Scale;
        return reader_->ReadColumnInPlace(node, record_, value) && !value.IsNull;
    }

    const TExpToken& Arg(const TExpToken& node, size_t i) const {
        const TExpToken* a = node.GetArgument(i);
        if (!a) RaiseInternal("Internal error: function argument missing");
        return *a;
    }

    // Kept out of Eval and Chain, which every level of nesting passes through: their
    // working storage would otherwise sit in each of those frames and cut how deep a tree
    // evaluates on a given stack.
    [[gnu::noinline]] void Function(const TExpToken& node, TExpToken& r);
    [[gnu::noinline]] void Extract(const TExpToken& node, TExpToken& r);
    [[gnu::noinline]] void Predicate(const TExpToken& node, TExpToken& r);

    const uint8_t* record_;
    ColumnValueReader* reader_;
    EngineLocale locale_;
    EvaluationNodes& nodes_;
};

void Evaluator::Function(const TExpToken& node, TExpToken& r) {
    const ExpOperatorCode code = node.Code;
    switch (code) {
        case eocSum:
        case eocRunSum:
        case eocCount:
        case eocMin:
        case eocMax:
        case eocAvg:
            CopyValue(r, *Use(Arg(node, 0)));
            return;
        case eocUpper:
        case eocLower: {
            CopyValue(r, *Use(Arg(node, 0)));
            char* text = reinterpret_cast<char*>(r.Value());
            const auto length = static_cast<size_t>(ValueSize(r));
            if (code == eocUpper)
                UpperCaseLocale(locale_, text, length);
            else
                LowerCaseLocale(locale_, text, length);
            return;
        }
        case eocSubstring: {
            Operand s = Use(Arg(node, 0));
            Operand from = Use(Arg(node, 1));
            const std::string_view text = s->ValueString();
            const auto length = static_cast<int64_t>(text.size());
            const int64_t start = std::max<int64_t>(from->ValueInt32(), 1);
            int64_t count = length - start + 1;
            if (const TExpToken* forArg = node.GetArgument(2)) count = Use(forArg)->ValueInt32();
            // Sized by what it returns: never more than the text holds after start.
            count = std::clamp<int64_t>(count, 0, std::max<int64_t>(length - start + 1, 0));
            r.SetDataSize(static_cast<int32_t>(count + 1));
            if (count) std::memcpy(r.Value(), text.data() + start - 1, static_cast<size_t>(count));
            r.Value()[count] = 0;
            r.IsNull = count == 0;
            return;
        }
        case eocReplace: {
            Operand text = Use(Arg(node, 2));
            Operand replacement = Use(Arg(node, 1));
            Operand search = Use(Arg(node, 0));
            const std::string_view s = search->ValueString(), with = replacement->ValueString(),
                                   in = text->ValueString();
            const int32_t length = CheckedReplacedLength(s, with, in);
            std::string& replaced = nodes_.ReplaceText;
            StrReplaceAll(s, with, in, replaced);
            // The two routines count alike; the copy still never passes the size.
            const size_t n = std::min(replaced.size(), static_cast<size_t>(length));
            r.SetDataSize(length + 1);
            std::memcpy(r.Value(), replaced.data(), n);
            r.Value()[n] = 0;
            r.IsNull = n == 0;
            return;
        }
        case eocPos:
        case eocOccurs: {
            Operand search = Use(Arg(node, 0));
            Operand text = Use(Arg(node, 1));
            int32_t n = 0;
            if (!text->IsNull)
                n = code == eocPos ? StrPosition(search->ValueString(), text->ValueString())
                                   : StrOccurrences(search->ValueString(), text->ValueString());
            r.SetValueInt32(n);
            return;
        }
        case eocTrimLeading:
        case eocTrimTrailing:
        case eocTrimBoth: {
            const char c = static_cast<char>(Arg(node, 0).Value()[0]);
            CopyValue(r, *Use(Arg(node, 1)));
            char* text = TerminatedText(r);
            if (code == eocTrimLeading)
                TrimCharLeft(text, c);
            else if (code == eocTrimTrailing)
                TrimCharRight(text, c);
            else
                TrimCharBoth(text, c);
            r.IsNull = text[0] == 0;
            return;
        }
        case eocLength: {
            Operand a = Use(Arg(node, 0));
            if (a->IsNull)
                SetNull(r);
            else
                r.SetValueInt32(static_cast<int32_t>(a->ValueString().size()));
            return;
        }
        case eocCast:
            AssignConvertedValue(r, *Use(Arg(node, 0)));
            return;
        case eocIf: {
            const bool condition = Use(Arg(node, 0))->ValueInt16() != 0;
            AssignConvertedValue(r, *Use(Arg(node, condition ? 1 : 2)));
            return;
        }
        case eocCoalesce:
            for (const TExpToken* a : node.Arguments) {
                Operand v = Use(a);
                if (!v->IsNull) {
                    AssignConvertedValue(r, *v);
                    return;
                }
            }
            SetNull(r);
            return;
        case eocIfNull: {
            const bool isNull = Use(Arg(node, 0))->IsNull != 0;
            AssignConvertedValue(r, *Use(Arg(node, isNull ? 1 : 2)));
            return;
        }
        case eocAbs: {
            Operand a = Use(Arg(node, 0));
            CopyValue(r, *a);
            if (a->IsNull) return;
            uint8_t* v = r.Value();
            // Through unsigned arithmetic: the most negative value stays itself.
            switch (a->DataType) {
                case ftSmallInt: {
                    const auto x = LoadLE<int16_t>(v);
                    if (x < 0) StoreLE<uint16_t>(v, static_cast<uint16_t>(0u - uint16_t(x)));
                    break;
                }
                case ftInteger: {
                    const auto x = LoadLE<int32_t>(v);
                    if (x < 0) StoreLE<uint32_t>(v, 0u - static_cast<uint32_t>(x));
                    break;
                }
                case ftLargeInt: {
                    const auto x = LoadLE<int64_t>(v);
                    if (x < 0) StoreLE<uint64_t>(v, 0ull - static_cast<uint64_t>(x));
                    break;
                }
                case ftFloat:
                    StoreLE<double>(v, std::fabs(LoadLE<double>(v)));
                    break;
                case ftBCD: {
                    const Currency x = BcdToCurrency(v);
                    TBcd out;
                    CurrencyToBcd(
                        node.Scale, out,
                        x < 0 ? static_cast<Currency>(0ull - static_cast<uint64_t>(x)) : x);
                    std::memcpy(v, &out, sizeof out);
                    break;
                }
                default:
                    break;
            }
            return;
        }
        case eocRound: {
            Operand a = Use(Arg(node, 0));
            int32_t places = 0;
            if (const TExpToken* p = node.GetArgument(1)) places = Use(p)->ValueInt32();
            const auto decimals = static_cast<uint8_t>(std::clamp(places, 0, 32));
            CopyValue(r, *a);
            if (a->IsNull) return;
            if (a->DataType == ftFloat) {
                StoreLE<double>(r.Value(), static_cast<double>(
                                               RoundFloat(decimals, LoadLE<double>(r.Value()))));
            } else if (a->DataType == ftBCD) {
                TBcd out;
                CurrencyToBcd(node.Scale, out, RoundCurrency(decimals, BcdToCurrency(r.Value())));
                std::memcpy(r.Value(), &out, sizeof out);
            }
            return;
        }
        case eocTextSearch:
        case eocTextOccurs: {
            Operand search = Use(Arg(node, 0));
            Operand column = Use(Arg(node, 1));
            ExpressionCursor* cursor = column->Cursor;
            if (code == eocTextSearch) {
                const bool holds =
                    cursor && cursor->TextContainsAll(column->FieldNumber, search->ValueString(),
                                                      column->ValueString());
                r.SetValueInt16(holds ? -1 : 0);
            } else {
                r.SetValueInt32(cursor ? cursor->CountTextOccurrences(column->FieldNumber,
                                                                      search->ValueString(),
                                                                      column->ValueString())
                                       : 0);
            }
            return;
        }
        case eocLastAutoInc:
        case eocIdentCurrent:
            r.SetValueInt32(node.Cursor ? node.Cursor->GetLastAutoIncValue() : 0);
            return;
        default:
            if (code >= eocExtractYear && code <= eocExtractSecond) {
                Extract(node, r);
                return;
            }
            RaiseUnknownCode(node);
    }
}

void Evaluator::Extract(const TExpToken& node, TExpToken& r) {
    Operand a = Use(Arg(node, 0));
    if (a->IsNull) {
        SetNull(r);
        return;
    }
    int32_t day = 0, ms = 0;
    switch (a->DataType) {
        case ftDate:
            day = a->ValueInt32();
            break;
        case ftTime:
            day = kDateDelta;
            ms = a->ValueInt32();
            break;
        case ftTimeStamp: {
            TTimeStamp ts;
            if (TrySplitTimeStamp(a->ValueFloat(), ts)) {
                day = ts.Date;
                ms = ts.Time;
            } else {
                day = kDateDelta;
            }
            break;
        }
        default:
            day = kDateDelta;
            break;
    }
    int year = 0, month = 0, dayOfMonth = 0, hour = 0, minute = 0, second = 0, msec = 0;
    if (day >= kMinDayNumber && day <= kMaxDayNumber) DecodeDate(day, year, month, dayOfMonth);
    DecodeTime(std::clamp(ms, 0, kMSecsPerDay - 1), hour, minute, second, msec);
    const bool isTime = a->DataType == ftTime, isDate = a->DataType == ftDate;
    const TDateTime when = DayNumberToDateTime(day);
    int32_t part = 0;
    switch (node.Code) {
        case eocExtractYear:
            part = isTime ? 0 : year;
            break;
        case eocExtractMonth:
            part = isTime ? 0 : month;
            break;
        case eocExtractDay:
            part = isTime ? 0 : dayOfMonth;
            break;
        case eocExtractHour:
            part = isDate ? 0 : hour;
            break;
        case eocExtractMinute:
            part = isDate ? 0 : minute;
            break;
        case eocExtractSecond:
            part = isDate ? 0 : second;
            break;
        case eocExtractWeek:
            part = IsoWeekOfYear(when);
            break;
        case eocExtractDayOfWeek:
            part = IsoDayOfWeek(when);
            break;
        default:
            part = DayOfYear(when);
            break;
    }
    r.SetValueInt32(part);
}

void Evaluator::Predicate(const TExpToken& node, TExpToken& r) {
    SetBooleanShape(r);
    r.IsNull = 0;
    bool holds = false;
    bool invert = false;
    switch (node.Code) {
        case eocNotLike:
            invert = true;
            [[fallthrough]];
        case eocLike: {
            Operand value = Use(Arg(node, 0));
            Operand pattern = Use(Arg(node, 1));
            holds = !value->IsNull && !pattern->IsNull &&
                    MatchLikePattern(locale_, Terminated(value), Terminated(pattern));
            break;
        }
        case eocNotInList:
            invert = true;
            [[fallthrough]];
        case eocInList: {
            Operand value = Use(Arg(node, 0));
            for (size_t i = 1; i < node.Arguments.size() && !holds; ++i) {
                Operand item = Use(node.Arguments[i]);
                EvaluateBinaryOperator(eocEqual, *value, *item, locale_, r);
                holds = r.ValueInt16() != 0;
            }
            break;
        }
        case eocNotBetween:
            invert = true;
            [[fallthrough]];
        case eocBetween: {
            TOperandValue value;
            std::optional<Operand> owned;
            if (!InPlace(Arg(node, 0), value)) {
                owned.emplace(Use(Arg(node, 0)));
                value = OperandValueOf(**owned);
            }
            {
                Operand low = Use(Arg(node, 1));
                Apply(eocGreaterOrEqual, value, OperandValueOf(*low), r);
            }
            if (r.ValueInt16() != 0) {
                Operand high = Use(Arg(node, 2));
                Apply(eocLessOrEqual, value, OperandValueOf(*high), r);
            }
            holds = r.ValueInt16() != 0;
            break;
        }
        case eocNotInSubSelect:
            invert = true;
            [[fallthrough]];
        case eocInSubSelect: {
            const TExpToken& sub = Arg(node, 1);
            // The "=" node owns both operand results and goes to the SQL side whole, so
            // nothing is left behind here and nothing there points into this evaluation.
            ExpressionTree equal = NewExpToken();
            equal->Kind = enkBinary;
            equal->Code = eocEqual;
            equal->Text.push_back('=');  // empty after the pool reset it
            SetBooleanShape(*equal);
            equal->Left = Eval(Arg(node, 0)).ToTree().Release();
            equal->Right = Eval(sub).ToTree().Release();
            // Only the SQL engine, through its reader, can say what the sub-select holds.
            if (!reader_ || !sub.SubQuery)
                RaiseInternal("Internal error: sub-select evaluated without its query");
            holds = reader_->FilterSubSelect(*sub.SubQuery, std::move(equal)) > 0;
            break;
        }
        default:
            RaiseUnknownCode(node);
    }
    r.SetValueInt16(static_cast<int16_t>(NormalizeBoolean(holds != invert)));
}

}  // namespace

ExpressionTree EvaluateExpression(const TExpToken& node, const uint8_t* record,
                                  ColumnValueReader* reader, EngineLocale locale) {
    EvaluationNodes pool(nullptr);
    Scratch result = Evaluator(record, reader, locale, pool).Eval(node);
    return result.ToTree();
}

ExpressionEvaluator::ExpressionEvaluator(ColumnValueReader* reader, EngineLocale locale)
    : reader_(reader), locale_(locale), nodes_(std::make_unique<EvaluationNodes>(&spares_)) {
    spares_.reserve(kSpareNodes);
}

ExpressionEvaluator::~ExpressionEvaluator() {
    ReleaseExpToken(last_);
    for (TExpToken*& node : spares_) ReleaseExpToken(node);
}

const TExpToken& ExpressionEvaluator::Evaluate(const TExpToken& node, const uint8_t* record) {
    nodes_->Give(std::exchange(last_, nullptr));
    last_ = Evaluator(record, reader_, locale_, *nodes_).Eval(node).Detach();
    return *last_;
}

void AssignConvertedValue(TExpToken& result, const TExpToken& value) {
    if (value.IsNull) {
        result.IsNull = 1;
        return;
    }
    result.IsNull = 0;
    const int32_t valueSize = ValueSize(value);
    if (value.DataType == ftBlob || result.DataType == ftBlob) {
        if (result.DataType != ftString) {
            result.SetDataSize(valueSize);
            if (valueSize)
                std::memcpy(result.Value(), value.Value(), static_cast<size_t>(valueSize));
        } else if (result.DataSize > 0) {
            const int32_t n = std::min(valueSize, result.DataSize);
            std::memcpy(result.Value(), value.Value(), static_cast<size_t>(n));
            result.Value()[result.DataSize - 1] = 0;
        }
        return;
    }
    uint8_t work[kConversionBufferSize] = {};
    const auto n = static_cast<size_t>(std::min<int32_t>(valueSize, kConversionBufferSize));
    std::memcpy(work, value.Value(), n);
    // A text longer than the work buffer is cut there, and still ends inside it.
    if (value.DataType == ftString && n == kConversionBufferSize) work[n - 1] = 0;
    const auto targetSize =
        static_cast<uint8_t>(std::clamp<int32_t>(result.DataSize, 0, kConversionBufferSize));
    if (!ConvertFieldValue(value.DataType, static_cast<uint8_t>(n), ConversionBuffer(work),
                           result.Scale, targetSize, result.DataType)) {
        SetNull(result);
        return;
    }
    result.SetDataSize(targetSize);
    std::memcpy(result.Value(), work, targetSize);
    if (result.DataType == ftString && targetSize) result.Value()[targetSize - 1] = 0;
}

}  // namespace ostrim
