#include "filter_plan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "collation.h"
#include "comparison_order.h"
#include "field_types.h"
#include "like_pattern.h"
#include "little_endian.h"
#include "operator_rules.h"
#include "value_layout.h"

namespace ostrim {

namespace {

enum class Op : uint8_t {
    Column,        // Dst from the record: the flag byte at X, the value at Y
    WholeArith32,  // Dst = A op B over whole types, wrapping in 32 bits
    WholeArith64,  // the same in 64
    CompareWhole,  // Dst = A op B over whole types, or two dates, or two times
    CompareReal,   // whole and float operands, at least one float
    CompareText,   // two texts
    Binary,        // any other binary operator, by the operators' own code
    Prefix,        // a prefix comparison, by the operators' own code
    Unary,         // a unary operator, by the operators' own code
    Decide,        // AND, OR: when the right operand A decides, Dst is it; go to X
    Logical,       // Dst = A and/or B, once the right operand B did not decide
    JumpIfFalse,   // to X when A is FALSE
    JumpIfTrue,    // to X when A is TRUE
    SetFalse,      // Dst = FALSE
    Truth,         // Dst = A is TRUE, inverted on request (the predicates' answer)
    Like,          // Dst = A LIKE B, inverted on request; X the compiled pattern or none
};

struct Instruction {
    Op Code;
    ExpOperatorCode Operator = eocNone;
    uint8_t LeftType = 0, RightType = 0;
    bool Invert = false;
    uint16_t Dst = 0, A = 0, B = 0;
    uint32_t X = 0, Y = 0;
};

constexpr uint32_t kNoPattern = std::numeric_limits<uint32_t>::max();

constexpr bool IsWholeType(uint8_t type) noexcept {
    return type == ftSmallInt || type == ftInteger || type == ftWord || type == ftLargeInt;
}
constexpr bool IsTextShape(uint8_t type, uint8_t subType) noexcept {
    return type == ftString || (type == ftBlob && subType == fstMemo);
}
constexpr bool IsComparison(ExpOperatorCode code) noexcept {
    return code >= eocEqual && code <= eocLessOrEqual;
}

// Whole values by their type, as the operators read them.
inline int64_t LoadWhole(const uint8_t* p, uint8_t type) noexcept {
    switch (type) {
        case ftSmallInt:
            return LoadLE<int16_t>(p);
        case ftWord:
        case ftBoolean:
            return LoadLE<uint16_t>(p);
        case ftLargeInt:
            return LoadLE<int64_t>(p);
        default:
            return LoadLE<int32_t>(p);
    }
}
inline Extended LoadReal(const uint8_t* p, uint8_t type) noexcept {
    return type == ftFloat ? Extended(LoadLE<double>(p)) : Extended(LoadWhole(p, type));
}

// A comparison's NULL rules for operands that are neither texts nor the NULL literal: = and
// <> decide on NULLs alone, the orderings are FALSE for one NULL and compare two as equal.
// False in `decided` when the values must be compared.
inline bool NullOutcome(ExpOperatorCode code, bool lNull, bool rNull, bool& decided) noexcept {
    decided = true;
    if (code == eocEqual || code == eocNotEqual) {
        if (lNull || rNull) return (lNull && rNull) == (code == eocEqual);
    } else {
        if (lNull != rNull) return false;
        if (lNull) return Decide(code, 0);
    }
    decided = false;
    return false;
}

inline size_t Readable(const TOperandValue& v) noexcept {
    return std::min(size_t(std::max(v.Size, 0)), v.Bytes.size());
}
// A text's bytes up to its terminator, never past its size.
inline std::string_view TextView(const TOperandValue& v) noexcept {
    const char* text = reinterpret_cast<const char*>(v.Bytes.data());
    return {text, strnlen(text, Readable(v))};
}

// Two texts in byte order, each up to its terminator: what the locale comparison gives
// language 0 with case, in one library call instead of a loop over the bytes.
inline int CompareBytesOfTexts(std::string_view a, std::string_view b) noexcept {
    const size_t an = strnlen(a.data(), a.size()), bn = strnlen(b.data(), b.size());
    const int r = std::memcmp(a.data(), b.data(), std::min(an, bn));
    if (r != 0) return r < 0 ? -1 : 1;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

// What a boolean result holds: written as the operators write it, the rest of its first
// eight bytes zero.
inline void PutBoolean(TOperandValue& slot, uint8_t* own, bool value) noexcept {
    StoreLE<uint64_t>(own, value ? 1u : 0u);
    slot.Bytes = {own, slot.Bytes.size()};
    slot.IsNull = false;
}
inline bool IsTrue(const TOperandValue& v) noexcept {
    return LoadLE<int16_t>(v.Bytes.data()) != 0;
}

// A LIKE pattern known when the plan is made. Under a locale whose characters compare as
// their bytes, a pattern of literals and '%' is matched by finding its pieces: the first
// anchored at the start, the last at the end, each in between at its leftmost place, which
// is what the general match with its backtracking comes to.
struct LikePattern {
    std::string Text;
    bool Pieces = false;
    bool Leading = false, Trailing = false;
    std::vector<std::string> Parts;

    bool Match(std::string_view value) const noexcept {
        if (!Leading && !Trailing && Parts.size() == 1) return value == Parts[0];
        const std::string_view first = Leading ? std::string_view() : Parts.front();
        const std::string_view last = Trailing ? std::string_view() : Parts.back();
        if (value.size() < first.size() + last.size()) return false;
        if (value.substr(0, first.size()) != first) return false;
        if (value.substr(value.size() - last.size()) != last) return false;
        size_t at = first.size();
        const size_t end = value.size() - last.size();
        const size_t from = Leading ? 0 : 1;
        const size_t to = Trailing ? Parts.size() : Parts.size() - 1;
        for (size_t i = from; i < to; ++i) {
            const std::string& part = Parts[i];
            if (part.empty()) continue;
            const std::string_view rest = value.substr(at, end - at);
            const size_t found = rest.find(part);
            if (found == std::string_view::npos) return false;
            at += found + part.size();
        }
        return true;
    }
};

bool IdentityRanks(EngineLocale locale) {
    const auto& rank = LocaleCharRanks(locale);
    for (size_t i = 0; i < rank.size(); ++i)
        if (rank[i] != i) return false;
    return true;
}

LikePattern CompileLike(std::string_view text, bool identity) {
    LikePattern p;
    p.Text = std::string(text);
    if (!identity || text.find('_') != std::string_view::npos) return p;
    p.Pieces = true;
    p.Leading = !text.empty() && text.front() == '%';
    p.Trailing = !text.empty() && text.back() == '%';
    size_t start = 0;
    for (;;) {
        const size_t percent = text.find('%', start);
        p.Parts.emplace_back(text.substr(start, percent - start));
        if (percent == std::string_view::npos) break;
        start = percent + 1;
    }
    // A pattern that starts or ends with '%' has an empty piece there, which the anchors
    // above stand for.
    if (p.Leading) p.Parts.erase(p.Parts.begin());
    if (p.Trailing && !p.Parts.empty()) p.Parts.pop_back();
    if (p.Parts.empty()) p.Parts.emplace_back();
    return p;
}

}  // namespace

struct FilterPlan::Program {
    EngineLocale Locale;
    std::vector<Instruction> Code;
    std::vector<TOperandValue> Slots;
    // The storage of each slot that computes its value (null for columns and constants).
    std::vector<uint8_t*> Own;
    std::vector<std::unique_ptr<uint8_t[]>> Buffers;
    std::vector<LikePattern> Patterns;
    // Where a LIKE operand that holds no terminator gets one; the instruction's Y-th.
    std::vector<std::unique_ptr<char[]>> Terminated;
    std::unique_ptr<uint8_t[]> Zeros;  // what a NULL column reads as
    uint16_t Root = 0;
    // A program that only compares a whole column with a whole constant, the commonest
    // filter of all: answered from the record as the two instructions would answer it,
    // without the loop over them.
    struct TLoneCompare {
        bool Active = false;
        bool ColumnLeft = true;
        bool ConstantNull = false;
        ExpOperatorCode Operator = eocNone;
        uint8_t ColumnType = 0;
        uint32_t Flag = 0;
        uint32_t Value = 0;
        int64_t Constant = 0;
    } Lone;
    void PlanLoneCompare();
    // A program of whole arithmetic alone over whole columns and constants (the commonest
    // computed column): run over each slot's number as its readers read it, the result's
    // bytes written as the operators write them; the slots in between keep no bytes.
    bool WholeOnly = false;
    // Its instructions as steps: a column read by its type, or an operation (0 +, 1 -,
    // 2 *) whose bits are cut to the result's width, Mask, and read back with their sign
    // from the width on, Shift.
    struct TWholeStep {
        bool Column = false;
        uint8_t Type = 0;
        uint8_t Operation = 0;
        uint8_t Shift = 0;
        uint64_t Mask = ~uint64_t{0};
        uint16_t Dst = 0, A = 0, B = 0;
        uint32_t Flag = 0, Value = 0;
    };
    std::vector<TWholeStep> WholeSteps;
    std::vector<int64_t> Numbers;
    std::vector<uint8_t> NullNumbers;
    void PlanWholeOnly();
    const TOperandValue& RunWhole(const uint8_t* record) noexcept;

    const char* TerminatedText(const TOperandValue& v, uint32_t scratch) const noexcept {
        const size_t n = Readable(v);
        const auto* text = reinterpret_cast<const char*>(v.Bytes.data());
        if (std::memchr(text, 0, n)) return text;
        char* copy = Terminated[scratch].get();
        std::memcpy(copy, text, n);
        copy[n] = 0;
        return copy;
    }
};

namespace {

// The compiler's view of a slot: its shape, how many bytes of it may be read, and what it
// is. Every shape is known when the plan is made: columns and constants have theirs, and
// the type rules give every operator's result from its operands' shapes.
struct SlotFacts {
    TValueShape Shape;
    size_t Bytes = 0;
    bool Computed = false;
};

constexpr TValueShape kBooleanShape{ftBoolean, 0, 2, 0};
bool SameShape(const TValueShape& a, const TValueShape& b) noexcept {
    return a.Type == b.Type && a.SubType == b.SubType && a.Size == b.Size && a.Scale == b.Scale;
}

int32_t ValueSize(const TExpToken& node) noexcept {
    return std::clamp(node.DataSize, 0, node.ValueCapacity());
}

class PlanCompiler {
  public:
    static constexpr int kNo = -1;

    PlanCompiler(FilterPlan::Program& p, ColumnValueReader& reader)
        : p_(p), reader_(reader), identity_(IdentityRanks(p.Locale)) {}

    int Compile(const TExpToken* node, int depth) {
        if (!node || depth > FilterPlan::kMaxDepth || p_.Code.size() > FilterPlan::kMaxInstructions)
            return kNo;
        switch (node->Kind) {
            case enkConstant:
                return Constant(*node);
            case enkColumn:
                return Column(*node);
            case enkUnary:
                return Unary(*node, depth);
            case enkBinary:
            case enkPrefixCompare:
                if (node->Kind == enkBinary && (node->Code == eocAnd || node->Code == eocOr))
                    return Logical(*node, depth);
                return Binary(*node, depth);
            case enkPredicate:
                return Predicate(*node, depth);
            default:
                return kNo;  // functions and sub-selects: the general evaluator's
        }
    }

    SlotFacts Facts(int slot) const { return facts_[size_t(slot)]; }
    size_t ZeroBytes() const noexcept { return zeroBytes_; }

  private:
    int NewSlot(const TValueShape& shape, size_t bytes, bool computed) {
        if (p_.Slots.size() >= std::numeric_limits<uint16_t>::max()) return kNo;
        TOperandValue v;
        v.Size = shape.Size;
        v.Type = shape.Type;
        v.SubType = shape.SubType;
        v.Scale = shape.Scale;
        uint8_t* own = nullptr;
        if (computed) {
            // As large as a result node's value: the operators write into all they are given.
            bytes = std::max<size_t>(bytes, kExpValueBlock);
            p_.Buffers.push_back(std::make_unique<uint8_t[]>(bytes));
            own = p_.Buffers.back().get();
            v.Bytes = {own, bytes};
        }
        p_.Slots.push_back(v);
        p_.Own.push_back(own);
        facts_.push_back({shape, bytes, computed});
        return int(p_.Slots.size() - 1);
    }
    int Computed(const TValueShape& shape) {
        return NewSlot(shape, size_t(std::max(shape.Size, 0)) + 1, true);
    }
    size_t Emit(const Instruction& i) {
        p_.Code.push_back(i);
        return p_.Code.size() - 1;
    }
    void Land(size_t jump) { p_.Code[jump].X = uint32_t(p_.Code.size()); }

    int Constant(const TExpToken& node) {
        // A parameter's value may change between runs, and with it the shapes.
        if (node.IsParameter) return kNo;
        const int s = NewSlot({node.DataType, node.SubType, ValueSize(node), node.Scale},
                              size_t(node.ValueCapacity()), false);
        if (s != kNo) p_.Slots[size_t(s)] = OperandValueOf(node);
        return s;
    }

    int Column(const TExpToken& node) {
        TColumnPlace place;
        if (!reader_.ColumnPlace(node, place)) return kNo;
        const int32_t size = ValueSize(node);
        if (int64_t(place.Size) != size || place.Size < ValueLayoutSize(node.DataType)) return kNo;
        const int s = NewSlot({node.DataType, node.SubType, size, node.Scale}, place.Size, false);
        if (s == kNo) return kNo;
        zeroBytes_ = std::max<size_t>(zeroBytes_, place.Size);
        Emit({.Code = Op::Column, .Dst = uint16_t(s), .X = place.Flag, .Y = place.Value});
        return s;
    }

    int Unary(const TExpToken& node, int depth) {
        const int a = Compile(node.Left, depth + 1);
        if (a == kNo) return kNo;
        const int s = Computed({node.DataType, node.SubType, ValueSize(node), node.Scale});
        if (s == kNo) return kNo;
        Emit({.Code = Op::Unary, .Operator = node.Code, .Dst = uint16_t(s), .A = uint16_t(a)});
        return s;
    }

    // The right operand first: when it decides, the left is never read.
    int Logical(const TExpToken& node, int depth) {
        const int r = Compile(node.Right, depth + 1);
        if (r == kNo || !SameShape(Facts(r).Shape, kBooleanShape) || Facts(r).Bytes < 2) return kNo;
        const int s = Computed(kBooleanShape);
        if (s == kNo) return kNo;
        const size_t decide =
            Emit({.Code = Op::Decide, .Operator = node.Code, .Dst = uint16_t(s), .A = uint16_t(r)});
        const int l = Compile(node.Left, depth + 1);
        if (l == kNo) return kNo;
        Emit({.Code = Op::Logical,
              .Operator = node.Code,
              .Dst = uint16_t(s),
              .A = uint16_t(l),
              .B = uint16_t(r)});
        Land(decide);
        return s;
    }

    // A comparison into slot s, specialised where the operand shapes allow.
    void EmitCompare(ExpOperatorCode code, int l, int r, int s) {
        const TValueShape a = Facts(l).Shape;
        const TValueShape b = Facts(r).Shape;
        const bool aWide = Facts(l).Bytes >= ValueLayoutSize(a.Type);
        const bool bWide = Facts(r).Bytes >= ValueLayoutSize(b.Type);
        Op op = Op::Binary;
        if (aWide && bWide && IsComparison(code)) {
            const bool aReal = a.Type == ftFloat, bReal = b.Type == ftFloat;
            if ((IsWholeType(a.Type) && IsWholeType(b.Type)) ||
                (a.Type == b.Type && (a.Type == ftDate || a.Type == ftTime)))
                op = Op::CompareWhole;
            else if ((aReal || IsWholeType(a.Type)) && (bReal || IsWholeType(b.Type)))
                op = Op::CompareReal;
            else if (IsTextShape(a.Type, a.SubType) && IsTextShape(b.Type, b.SubType))
                op = Op::CompareText;
        }
        Emit({.Code = op,
              .Operator = code,
              .LeftType = a.Type,
              .RightType = b.Type,
              .Dst = uint16_t(s),
              .A = uint16_t(l),
              .B = uint16_t(r)});
    }

    // Left operand, then right, then the operator, as a chain of them is worked out.
    int Binary(const TExpToken& node, int depth) {
        const int l = Compile(node.Left, depth + 1);
        if (l == kNo) return kNo;
        const int r = Compile(node.Right, depth + 1);
        if (r == kNo) return kNo;
        if (node.Kind == enkPrefixCompare) {
            const int s = Computed(kBooleanShape);
            if (s == kNo) return kNo;
            Emit({.Code = Op::Prefix,
                  .Operator = node.Code,
                  .LeftType = Facts(l).Shape.Type,
                  .Dst = uint16_t(s),
                  .A = uint16_t(l),
                  .B = uint16_t(r),
                  .X = uint32_t(node.PrefixLength),
                  .Y = node.CaseInsensitive ? 1u : 0u});
            return s;
        }
        if (IsComparison(node.Code)) {
            const int s = Computed(kBooleanShape);
            if (s == kNo) return kNo;
            EmitCompare(node.Code, l, r, s);
            return s;
        }
        const TValueShape a = Facts(l).Shape;
        const TValueShape b = Facts(r).Shape;
        const TValueShape soFar{node.DataType, node.SubType, ValueSize(node), node.Scale};
        const TValueShape shape = GetBinaryResultShape(node.Code, a, b, soFar);
        // Too long a concatenation is refused when it is evaluated: the general road's.
        if (shape.Size == std::numeric_limits<int32_t>::max()) return kNo;
        const int s = Computed(shape);
        if (s == kNo) return kNo;
        Op op = Op::Binary;
        const bool wide =
            Facts(l).Bytes >= ValueLayoutSize(a.Type) && Facts(r).Bytes >= ValueLayoutSize(b.Type);
        if (wide && IsWholeType(a.Type) && IsWholeType(b.Type) &&
            (node.Code == eocAdd || node.Code == eocSubtract || node.Code == eocMultiply)) {
            if (shape.Type == ftInteger) op = Op::WholeArith32;
            if (shape.Type == ftLargeInt) op = Op::WholeArith64;
        }
        Emit({.Code = op,
              .Operator = node.Code,
              .LeftType = a.Type,
              .RightType = b.Type,
              .Dst = uint16_t(s),
              .A = uint16_t(l),
              .B = uint16_t(r)});
        return s;
    }

    int Predicate(const TExpToken& node, int depth) {
        const ExpOperatorCode code = node.Code;
        const bool invert = code == eocNotLike || code == eocNotBetween || code == eocNotInList;
        switch (code) {
            case eocLike:
            case eocNotLike:
                return Like(node, invert, depth);
            case eocBetween:
            case eocNotBetween:
                return Between(node, invert, depth);
            case eocInList:
            case eocNotInList:
                return InList(node, invert, depth);
            default:
                return kNo;
        }
    }

    int Like(const TExpToken& node, bool invert, int depth) {
        const int v = Compile(node.GetArgument(0), depth + 1);
        if (v == kNo) return kNo;
        const TExpToken* patternNode = node.GetArgument(1);
        const int pattern = Compile(patternNode, depth + 1);
        if (pattern == kNo) return kNo;
        const int s = Computed(kBooleanShape);
        if (s == kNo) return kNo;
        uint32_t compiled = kNoPattern;
        if (patternNode->Kind == enkConstant && !patternNode->IsNull) {
            const TOperandValue& pv = p_.Slots[size_t(pattern)];
            p_.Patterns.push_back(CompileLike(TextView(pv), identity_));
            compiled = uint32_t(p_.Patterns.size() - 1);
        }
        // Room to terminate the value, and the pattern when it is not compiled.
        const size_t room = std::max(Facts(v).Bytes, Facts(pattern).Bytes) + 1;
        p_.Terminated.push_back(std::make_unique<char[]>(room));
        p_.Terminated.push_back(std::make_unique<char[]>(room));
        Emit({.Code = Op::Like,
              .Invert = invert,
              .Dst = uint16_t(s),
              .A = uint16_t(v),
              .B = uint16_t(pattern),
              .X = compiled,
              .Y = uint32_t(p_.Terminated.size() - 2)});
        return s;
    }

    // The value, then the low bound; the high bound only when the value reaches the low.
    int Between(const TExpToken& node, bool invert, int depth) {
        const int v = Compile(node.GetArgument(0), depth + 1);
        if (v == kNo) return kNo;
        const int low = Compile(node.GetArgument(1), depth + 1);
        if (low == kNo) return kNo;
        const int t = Computed(kBooleanShape);
        if (t == kNo) return kNo;
        EmitCompare(eocGreaterOrEqual, v, low, t);
        const size_t skip = Emit({.Code = Op::JumpIfFalse, .A = uint16_t(t)});
        const int high = Compile(node.GetArgument(2), depth + 1);
        if (high == kNo) return kNo;
        EmitCompare(eocLessOrEqual, v, high, t);
        Land(skip);
        return Truth(t, invert);
    }

    // Item after item until one equals the value.
    int InList(const TExpToken& node, bool invert, int depth) {
        const int v = Compile(node.GetArgument(0), depth + 1);
        if (v == kNo) return kNo;
        const int t = Computed(kBooleanShape);
        if (t == kNo) return kNo;
        Emit({.Code = Op::SetFalse, .Dst = uint16_t(t)});
        std::vector<size_t> found;
        for (size_t i = 1; i < node.Arguments.size(); ++i) {
            const int item = Compile(node.Arguments[i], depth + 1);
            if (item == kNo) return kNo;
            EmitCompare(eocEqual, v, item, t);
            found.push_back(Emit({.Code = Op::JumpIfTrue, .A = uint16_t(t)}));
        }
        for (size_t jump : found) Land(jump);
        return Truth(t, invert);
    }

    int Truth(int t, bool invert) {
        const int s = Computed(kBooleanShape);
        if (s == kNo) return kNo;
        Emit({.Code = Op::Truth, .Invert = invert, .Dst = uint16_t(s), .A = uint16_t(t)});
        return s;
    }

    FilterPlan::Program& p_;
    ColumnValueReader& reader_;
    bool identity_;
    std::vector<SlotFacts> facts_;
    size_t zeroBytes_ = 0;
};

}  // namespace

std::unique_ptr<FilterPlan> FilterPlan::Compile(const TExpToken& tree, ColumnValueReader& reader,
                                                EngineLocale locale) {
    auto program = std::make_unique<Program>();
    program->Locale = locale;
    PlanCompiler compiler(*program, reader);
    const int root = compiler.Compile(&tree, 0);
    if (root == PlanCompiler::kNo || program->Code.size() > kMaxInstructions) return nullptr;
    // Holds reads two bytes of the result, which a short column or constant may not have.
    const SlotFacts facts = compiler.Facts(root);
    if (!facts.Computed && (facts.Shape.Size < 2 || facts.Bytes < 2)) return nullptr;
    program->Root = uint16_t(root);
    program->Zeros = std::make_unique<uint8_t[]>(std::max<size_t>(compiler.ZeroBytes(), 16));
    for (size_t i = 0; i < program->Slots.size(); ++i) {
        // Columns point at the record when they run; until then at the zeros.
        if (!program->Own[i] && !compiler.Facts(int(i)).Computed &&
            program->Slots[i].Bytes.data() == nullptr)
            program->Slots[i].Bytes = {program->Zeros.get(), compiler.Facts(int(i)).Bytes};
    }
    program->PlanLoneCompare();
    program->PlanWholeOnly();
    return std::unique_ptr<FilterPlan>(new FilterPlan(std::move(program)));
}

void FilterPlan::Program::PlanWholeOnly() {
    if (Code.empty() || Code.back().Dst != Root) return;
    // The constants are the slots no instruction writes.
    std::vector<bool> constant(Slots.size(), true), written(Slots.size(), false);
    for (const Instruction& i : Code) constant[i.Dst] = false;
    std::vector<TWholeStep> steps;
    for (const Instruction& i : Code) {
        TWholeStep step{.Dst = i.Dst, .A = i.A, .B = i.B};
        if (i.Code == Op::Column) {
            step.Column = true;
            step.Type = Slots[i.Dst].Type;
            step.Flag = i.X;
            step.Value = i.Y;
            if (!IsWholeType(step.Type)) return;
        } else if (i.Code == Op::WholeArith32 || i.Code == Op::WholeArith64) {
            // Each operand computed before, or a constant.
            for (const uint16_t operand : {i.A, i.B})
                if (!written[operand] && !constant[operand]) return;
            step.Operation = i.Operator == eocAdd ? 0 : i.Operator == eocSubtract ? 1 : 2;
            if (i.Code == Op::WholeArith32) {
                step.Shift = 32;
                step.Mask = 0xFFFFFFFFu;
            }
        } else {
            return;
        }
        written[i.Dst] = true;
        steps.push_back(step);
    }
    if (Code.back().Code == Op::Column) return;
    WholeSteps = std::move(steps);
    Numbers.assign(Slots.size(), 0);
    NullNumbers.assign(Slots.size(), 0);
    for (size_t slot = 0; slot < Slots.size(); ++slot) {
        if (!constant[slot]) continue;
        const TOperandValue& value = Slots[slot];
        NullNumbers[slot] = value.IsNull ? 1 : 0;
        if (!value.IsNull) Numbers[slot] = LoadWhole(value.Bytes.data(), value.Type);
    }
    WholeOnly = true;
}

const TOperandValue& FilterPlan::Program::RunWhole(const uint8_t* record) noexcept {
    int64_t* const number = Numbers.data();
    uint8_t* const isNull = NullNumbers.data();
    uint64_t bits = 0;
    for (const TWholeStep& s : WholeSteps) {
        if (s.Column) {
            // 0 when NULL, as the zeros a NULL column reads as.
            const bool none = record[s.Flag] == 0;
            isNull[s.Dst] = none ? 1 : 0;
            number[s.Dst] = none ? 0 : LoadWhole(record + s.Value, s.Type);
            continue;
        }
        // The bits as the operators write them, 0 for NULL; the number as the result's
        // type reads them back.
        const bool none = (isNull[s.A] | isNull[s.B]) != 0;
        const auto x = uint64_t(number[s.A]), y = uint64_t(number[s.B]);
        const uint64_t results[3] = {x + y, x - y, x * y};
        const uint64_t value = none ? 0 : results[s.Operation] & s.Mask;
        number[s.Dst] = int64_t(value << s.Shift) >> s.Shift;
        isNull[s.Dst] = none ? 1 : 0;
        bits = value;
    }
    TOperandValue& root = Slots[Root];
    StoreLE<uint64_t>(Own[Root], bits);
    root.IsNull = isNull[Root] != 0;
    return root;
}

void FilterPlan::Program::PlanLoneCompare() {
    if (Code.size() != 2) return;
    const Instruction& column = Code[0];
    const Instruction& compare = Code[1];
    if (column.Code != Op::Column || compare.Code != Op::CompareWhole || compare.Dst != Root ||
        (compare.A == column.Dst) == (compare.B == column.Dst))
        return;
    // The other operand is no column (the one Column instruction reads this one) and is
    // computed by nothing: a constant.
    const bool columnLeft = compare.A == column.Dst;
    const uint16_t other = columnLeft ? compare.B : compare.A;
    if (Own[other]) return;
    const TOperandValue& constant = Slots[other];
    Lone.ColumnLeft = columnLeft;
    Lone.Operator = compare.Operator;
    Lone.ColumnType = columnLeft ? compare.LeftType : compare.RightType;
    Lone.Flag = column.X;
    Lone.Value = column.Y;
    Lone.ConstantNull = constant.IsNull;
    Lone.Constant = constant.IsNull ? 0
                                    : LoadWhole(constant.Bytes.data(),
                                                columnLeft ? compare.RightType : compare.LeftType);
    Lone.Active = true;
}

FilterPlan::FilterPlan(std::unique_ptr<Program> program) : program_(std::move(program)) {}
FilterPlan::~FilterPlan() = default;

size_t FilterPlan::InstructionCount() const noexcept {
    return program_->Code.size();
}

const TOperandValue& FilterPlan::Run(const uint8_t* record) {
    Program& p = *program_;
    if (p.WholeOnly) return p.RunWhole(record);
    TOperandValue* slot = p.Slots.data();
    uint8_t* const* own = p.Own.data();
    const Instruction* code = p.Code.data();
    const size_t count = p.Code.size();
    for (size_t pc = 0; pc < count;) {
        const Instruction& i = code[pc++];
        TOperandValue& dst = slot[i.Dst];
        switch (i.Code) {
            case Op::Column: {
                const bool isNull = record[i.X] == 0;
                dst.IsNull = isNull;
                dst.Bytes = {isNull ? p.Zeros.get() : record + i.Y, dst.Bytes.size()};
                break;
            }
            case Op::WholeArith32:
            case Op::WholeArith64: {
                const TOperandValue& a = slot[i.A];
                const TOperandValue& b = slot[i.B];
                uint64_t value = 0;
                dst.IsNull = a.IsNull || b.IsNull;
                if (!dst.IsNull) {
                    const auto x = uint64_t(LoadWhole(a.Bytes.data(), i.LeftType));
                    const auto y = uint64_t(LoadWhole(b.Bytes.data(), i.RightType));
                    value = i.Operator == eocAdd        ? x + y
                            : i.Operator == eocSubtract ? x - y
                                                        : x * y;
                    if (i.Code == Op::WholeArith32) value = uint32_t(value);
                }
                StoreLE<uint64_t>(own[i.Dst], value);
                break;
            }
            case Op::CompareWhole:
            case Op::CompareReal: {
                const TOperandValue& a = slot[i.A];
                const TOperandValue& b = slot[i.B];
                bool decided;
                bool holds = NullOutcome(i.Operator, a.IsNull, b.IsNull, decided);
                if (!decided) {
                    const int order = i.Code == Op::CompareWhole
                                          ? Order(LoadWhole(a.Bytes.data(), i.LeftType),
                                                  LoadWhole(b.Bytes.data(), i.RightType))
                                          : Order(LoadReal(a.Bytes.data(), i.LeftType),
                                                  LoadReal(b.Bytes.data(), i.RightType));
                    holds = Decide(i.Operator, order);
                }
                PutBoolean(dst, own[i.Dst], holds);
                break;
            }
            case Op::CompareText: {
                const TOperandValue& a = slot[i.A];
                const TOperandValue& b = slot[i.B];
                const bool equality = i.Operator == eocEqual || i.Operator == eocNotEqual;
                bool holds;
                if (equality && (a.IsNull || b.IsNull)) {
                    holds = (a.IsNull && b.IsNull) == (i.Operator == eocEqual);
                } else {
                    // Ordered, a NULL text is the empty text.
                    const auto view = [](const TOperandValue& v) {
                        if (v.IsNull) return std::string_view("", 0);
                        return std::string_view(reinterpret_cast<const char*>(v.Bytes.data()),
                                                Readable(v));
                    };
                    holds = Decide(i.Operator, p.Locale.IsByteOrder()
                                                   ? CompareBytesOfTexts(view(a), view(b))
                                                   : CompareLocaleStrings(p.Locale, view(a),
                                                                          view(b), 0, false));
                }
                PutBoolean(dst, own[i.Dst], holds);
                break;
            }
            case Op::Binary:
            case Op::Prefix: {
                TResultValue result{
                    {own[i.Dst], dst.Bytes.size()}, dst.Size, dst.Type, dst.Scale, false};
                if (i.Code == Op::Prefix && (i.LeftType == ftString || i.LeftType == ftBlob))
                    EvaluatePrefixValues(i.Operator, int32_t(i.X), i.Y != 0, slot[i.A], slot[i.B],
                                         p.Locale, result);
                else
                    EvaluateBinaryValues(i.Operator, slot[i.A], slot[i.B], p.Locale, result);
                dst.IsNull = result.IsNull;
                break;
            }
            case Op::Unary: {
                TResultValue result{
                    {own[i.Dst], dst.Bytes.size()}, dst.Size, dst.Type, dst.Scale, false};
                EvaluateUnaryValue(i.Operator, slot[i.A], result);
                dst.IsNull = result.IsNull;
                break;
            }
            case Op::Decide: {
                const TOperandValue& right = slot[i.A];
                const bool rightTrue = IsTrue(right);
                if (i.Operator == eocAnd ? !rightTrue : rightTrue) {
                    dst = right;
                    pc = i.X;
                }
                break;
            }
            case Op::Logical: {
                const auto truth = [](const TOperandValue& v) {
                    return !v.IsNull && v.Type != ftNone && v.Bytes.size() >= 2 &&
                           LoadLE<uint16_t>(v.Bytes.data()) != 0;
                };
                const bool l = truth(slot[i.A]), r = truth(slot[i.B]);
                dst = {{own[i.Dst], kExpValueBlock}, 2, ftBoolean, 0, 0, false};
                PutBoolean(dst, own[i.Dst], i.Operator == eocAnd ? l && r : l || r);
                break;
            }
            case Op::JumpIfFalse:
                if (!IsTrue(slot[i.A])) pc = i.X;
                break;
            case Op::JumpIfTrue:
                if (IsTrue(slot[i.A])) pc = i.X;
                break;
            case Op::SetFalse:
                PutBoolean(dst, own[i.Dst], false);
                break;
            case Op::Truth:
                PutBoolean(dst, own[i.Dst], IsTrue(slot[i.A]) != i.Invert);
                break;
            case Op::Like: {
                const TOperandValue& value = slot[i.A];
                const TOperandValue& pattern = slot[i.B];
                bool holds = false;
                if (!value.IsNull && !pattern.IsNull) {
                    if (i.X != kNoPattern && p.Patterns[i.X].Pieces) {
                        holds = p.Patterns[i.X].Match(TextView(value));
                    } else {
                        const char* text = p.TerminatedText(value, i.Y);
                        const char* like = i.X != kNoPattern ? p.Patterns[i.X].Text.c_str()
                                                             : p.TerminatedText(pattern, i.Y + 1);
                        holds = MatchLikePattern(p.Locale, text, like);
                    }
                }
                PutBoolean(dst, own[i.Dst], holds != i.Invert);
                break;
            }
        }
    }
    return slot[p.Root];
}

bool FilterPlan::Holds(const uint8_t* record) {
    const Program::TLoneCompare& lone = program_->Lone;
    if (!lone.Active) return IsTrue(Run(record));
    const bool columnNull = record[lone.Flag] == 0;
    bool decided = false;
    const bool outcome =
        lone.ColumnLeft ? NullOutcome(lone.Operator, columnNull, lone.ConstantNull, decided)
                        : NullOutcome(lone.Operator, lone.ConstantNull, columnNull, decided);
    if (decided) return outcome;
    const int64_t value = LoadWhole(record + lone.Value, lone.ColumnType);
    return Decide(lone.Operator, lone.ColumnLeft ? Order(value, lone.Constant)
                                                 : Order(lone.Constant, value));
}

namespace {

// The operator that answers for a comparison with its operands swapped.
constexpr ExpOperatorCode Mirrored(ExpOperatorCode code) noexcept {
    switch (code) {
        case eocGreater:
            return eocLess;
        case eocLess:
            return eocGreater;
        case eocGreaterOrEqual:
            return eocLessOrEqual;
        case eocLessOrEqual:
            return eocGreaterOrEqual;
        default:
            return code;
    }
}

// A lone comparison over a block of records, its column's values read as T: the operator
// and the constant's side chosen once, not for every record. A NULL column's answer is the
// same for every record, as the constant is not NULL.
template <typename T, typename TLone>
size_t FirstLoneHolding(const TLone& lone, const uint8_t* records, size_t stride,
                        size_t count) noexcept {
    bool decided = false;
    const bool nullHolds = NullOutcome(lone.Operator, true, false, decided);
    const int64_t constant = lone.Constant;
    const auto scan = [&](auto holds) {
        const uint8_t* flag = records + lone.Flag;
        const uint8_t* value = records + lone.Value;
        for (size_t i = 0; i < count; ++i, flag += stride, value += stride)
            if (*flag == 0 ? nullHolds : holds(int64_t(LoadLE<T>(value)))) return i;
        return count;
    };
    switch (lone.ColumnLeft ? lone.Operator : Mirrored(lone.Operator)) {
        case eocEqual:
            return scan([constant](int64_t v) { return v == constant; });
        case eocNotEqual:
            return scan([constant](int64_t v) { return v != constant; });
        case eocGreater:
            return scan([constant](int64_t v) { return v > constant; });
        case eocLess:
            return scan([constant](int64_t v) { return v < constant; });
        case eocGreaterOrEqual:
            return scan([constant](int64_t v) { return v >= constant; });
        case eocLessOrEqual:
            return scan([constant](int64_t v) { return v <= constant; });
        default:
            return scan([](int64_t) { return false; });
    }
}

}  // namespace

size_t FilterPlan::FirstHolding(const uint8_t* records, size_t stride, size_t count) {
    const Program::TLoneCompare& lone = program_->Lone;
    if (lone.Active && !lone.ConstantNull) {
        // As LoadWhole reads the column's type.
        switch (lone.ColumnType) {
            case ftSmallInt:
                return FirstLoneHolding<int16_t>(lone, records, stride, count);
            case ftWord:
            case ftBoolean:
                return FirstLoneHolding<uint16_t>(lone, records, stride, count);
            case ftLargeInt:
                return FirstLoneHolding<int64_t>(lone, records, stride, count);
            default:
                return FirstLoneHolding<int32_t>(lone, records, stride, count);
        }
    }
    for (size_t i = 0; i < count; ++i)
        if (Holds(records + i * stride)) return i;
    return count;
}

FilterEvaluator::FilterEvaluator(const TExpToken& tree, ColumnValueReader* reader,
                                 EngineLocale locale)
    : tree_(tree),
      plan_(reader ? FilterPlan::Compile(tree, *reader, locale) : nullptr),
      general_(reader, locale) {}

FilterEvaluator::~FilterEvaluator() = default;

}  // namespace ostrim
