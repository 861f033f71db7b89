/*
 * Holds the typing rules for expression operators: which codes a node kind may carry, which
 * operand types an operator accepts, and what type, subtype, size and scale its result has. The
 * rules are functions of plain type numbers, and the two Set functions at the end apply them to
 * nodes. Acceptance and result type are separate for binary operators: GetBinaryResultType does
 * not ask IsOperatorTypeCompatible, so getting a type back does not mean the pair is allowed. The
 * unary functions do ask and return no type for a refused operand. A node's code must be set
 * before its shape is requested.
 */
#include "operator_rules.h"

#include <algorithm>
#include <limits>

#include "engine_error.h"
#include "field_types.h"
#include "value_layout.h"

namespace ostrim {
namespace {

// The type must be below 32, since a wider shift of a 32-bit value is undefined. The sets below
// use it on constants; for a type known only at run time, go through IsIn.
constexpr uint32_t Bit(uint8_t type) noexcept {
    return uint32_t(1) << type;
}
constexpr bool IsIn(uint8_t type, uint32_t set) noexcept {
    // The range test must come first: it keeps an unknown type number, say 200, from reaching the
    // shift and makes it a member of no set.
    return type < 32 && (set & Bit(type)) != 0;
}

constexpr uint32_t kIntegerLike = Bit(ftSmallInt) | Bit(ftInteger) | Bit(ftWord);
constexpr uint32_t kWholeNumbers = kIntegerLike | Bit(ftLargeInt);
constexpr uint32_t kNumeric = kWholeNumbers | Bit(ftFloat) | Bit(ftBCD);
// Time is left out on purpose of the rules below: dates and timestamps compare with each other, a
// time only with another time.
constexpr uint32_t kDateFamily = Bit(ftDate) | Bit(ftTimeStamp);
// Added to the sets for right operands, so that the NULL literal is accepted there.
constexpr uint32_t kNull = Bit(ftNone);

constexpr bool IsText(uint8_t type, uint8_t subType) noexcept {
    // A BLOB counts as text only with the memo subtype.
    return type == ftString || (type == ftBlob && subType == fstMemo);
}

constexpr bool IsComparison(ExpOperatorCode code) noexcept {
    // Relies on the six comparison codes being consecutive in the enum. A code inserted between
    // them would become a comparison here; the arithmetic test below depends on order in the same
    // way.
    return code >= eocEqual && code <= eocLessOrEqual;
}
constexpr bool IsArithmetic(ExpOperatorCode code) noexcept {
    return code >= eocAdd && code <= eocDivide;
}

// The text operands a string or BLOB left operand takes under = and the text operators.
bool AcceptsAsText(uint8_t leftSubType, uint8_t leftType, uint8_t rightType,
                   uint8_t rightSubType) noexcept {
    // Tested before the left subtype, so a BLOB that is not a memo can still be checked against
    // the NULL literal, while blob = 'a' is refused by the next line.
    if (rightType == ftNone) return true;
    if (leftType == ftBlob && leftSubType != fstMemo) return false;
    return IsText(rightType, rightSubType);
}

}  // namespace

// Guards the pairing of kind and code: a code valid for one kind is unknown for another, so eocAdd
// is accepted in a binary node but not in a prefix comparison. Columns, constants and sub-selects
// must carry eocNone, and a kind not listed is refused.
bool IsKnownOperatorCode(uint8_t kind, uint8_t code) noexcept {
    switch (kind) {
        case enkUnary:
            return code == eocIsNull || code == eocIsNotNull || code == eocNot ||
                   code == eocNegate || code == eocUnaryPlus;
        case enkBinary:
            return IsComparison(ExpOperatorCode(code)) || code == eocAnd || code == eocOr ||
                   IsArithmetic(ExpOperatorCode(code));
        case enkPrefixCompare:
            return code == eocEqual || code == eocNotEqual;
        case enkColumn:
        case enkConstant:
        case enkSubSelect:
            return code == eocNone;
        case enkFunction:
            return (code >= eocSum && code <= eocAvg) || code == eocUpper || code == eocLower ||
                   (code >= eocSubstring && code <= eocIdentCurrent);
        case enkPredicate:
            return code == eocLike || code == eocInList || code == eocInSubSelect ||
                   (code >= eocBetween && code <= eocNotInSubSelect);
        default:
            return false;
    }
}

bool IsUnaryOperatorTypeCompatible(ExpOperatorCode code, uint8_t operandType) noexcept {
    // Word is missing because it has no negative values; only unary plus adds it back. The NULL
    // type is included, so minus NULL is accepted and stays without a type.
    constexpr uint32_t kSigned = kNull | Bit(ftDate) | Bit(ftSmallInt) | Bit(ftInteger) |
                                 Bit(ftFloat) | Bit(ftBCD) | Bit(ftTime) | Bit(ftTimeStamp) |
                                 Bit(ftLargeInt);
    switch (code) {
        case eocNot:
        case eocIsNull:
        case eocIsNotNull:
            return operandType == ftBoolean;
        case eocNegate:
            return IsIn(operandType, kSigned);
        case eocUnaryPlus:
            return IsIn(operandType, kSigned | Bit(ftWord));
        default:
            return false;
    }
}

bool IsOperatorTypeCompatible(ExpOperatorCode code, uint8_t leftType, uint8_t leftSubType,
                              uint8_t rightType, uint8_t rightSubType) noexcept {
    // Varbytes has no operator, and the NULL literal is never a left operand.
    if (leftType == ftNone || leftType == ftVarBytes || rightType == ftVarBytes) return false;
    // Includes BLOBs of each subtype; AcceptsAsText sorts out those that are not memos.
    const bool leftTextual = leftType == ftString || leftType == ftBlob;
    switch (code) {
        case eocEqual:
        case eocNotEqual:
            // Booleans and bytes support only = and <>. With an ordering code they enter at the
            // cases below, match none of the groups and are refused. The remaining types fall
            // through, as their equality follows the same rules as their ordering.
            if (leftType == ftBoolean) return IsIn(rightType, kNull | Bit(ftBoolean));
            if (leftType == ftBytes) return IsIn(rightType, kNull | Bit(ftBytes));
            [[fallthrough]];
        case eocGreater:
        case eocLess:
        case eocGreaterOrEqual:
        case eocLessOrEqual:
            // AcceptsAsText takes the left subtype before the left type but the right type before
            // the right subtype. All four are uint8_t, so the compiler will not notice a swap.
            if (leftTextual) return AcceptsAsText(leftSubType, leftType, rightType, rightSubType);
            if (IsIn(leftType, kNumeric)) return IsIn(rightType, kNull | kNumeric);
            if (IsIn(leftType, kDateFamily)) return IsIn(rightType, kNull | kDateFamily);
            if (leftType == ftTime) return IsIn(rightType, kNull | Bit(ftTime));
            return false;
        case eocAnd:
        case eocOr:
            return leftType == ftBoolean && IsIn(rightType, kNull | Bit(ftBoolean));
        case eocAdd:
            if (leftTextual) return AcceptsAsText(leftSubType, leftType, rightType, rightSubType);
            if (leftType == ftDate || leftType == ftTime || leftType == ftTimeStamp)
                return IsIn(rightType, kNull | kWholeNumbers);
            // Mirrors the rule above, so both date + 1 and 1 + date work. Only whole numbers
            // qualify: a float or BCD count is refused on either side.
            if (IsIn(leftType, kWholeNumbers))
                return IsIn(rightType, kNull | kNumeric | kDateFamily | Bit(ftTime));
            if (leftType == ftFloat || leftType == ftBCD) return IsIn(rightType, kNull | kNumeric);
            return false;
        case eocSubtract:
            if (leftType == ftDate) return IsIn(rightType, kNull | Bit(ftDate) | kWholeNumbers);
            if (leftType == ftTime) return IsIn(rightType, kNull | Bit(ftTime) | kWholeNumbers);
            if (leftType == ftTimeStamp)
                return IsIn(rightType, kNull | kDateFamily | Bit(ftTime) | kWholeNumbers);
            // The right side must be numeric here, so 1 - date is refused although 1 + date is
            // accepted.
            return IsIn(leftType, kNumeric) && IsIn(rightType, kNull | kNumeric);
        case eocMultiply:
        case eocDivide:
            return IsIn(leftType, kNumeric) && IsIn(rightType, kNull | kNumeric);
        default:
            return false;
    }
}

uint8_t GetUnaryResultType(ExpOperatorCode code, uint8_t operandType) noexcept {
    // ftNone has two meanings here: a refused operand, or an accepted NULL operand of minus or
    // plus.
    if (!IsUnaryOperatorTypeCompatible(code, operandType)) return ftNone;
    return code == eocNegate || code == eocUnaryPlus ? operandType : uint8_t(ftBoolean);
}

uint8_t GetUnaryResultSubType(ExpOperatorCode code, uint8_t operandType,
                              uint8_t operandSubType) noexcept {
    if (!IsUnaryOperatorTypeCompatible(code, operandType)) return fstNone;
    return code == eocNegate || code == eocUnaryPlus ? operandSubType : uint8_t(fstNone);
}

uint8_t GetBinaryResultType(ExpOperatorCode code, uint8_t leftType, uint8_t rightType) noexcept {
    // Comparisons and logic give a Boolean whatever the operands are, even the NULL literal or a
    // pair that the compatibility check refuses.
    if (IsComparison(code) || code == eocAnd || code == eocOr) return ftBoolean;
    if (!IsArithmetic(code) || rightType == ftNone) return ftNone;

    // A BLOB on either side makes the result a BLOB: string + memo is a memo, and only string +
    // string stays a string.
    if (code == eocAdd && (leftType == ftString || leftType == ftBlob)) {
        if (rightType == ftString) return leftType;
        return rightType == ftBlob ? uint8_t(ftBlob) : uint8_t(ftNone);
    }
    const bool rightWhole = IsIn(rightType, kWholeNumbers);
    // A whole number moves a date, time or timestamp and keeps its type. Subtracting two of them
    // gives a count: an integer, except that timestamp - timestamp is a float, since its
    // milliseconds can exceed 32 bits.
    switch (leftType) {
        case ftDate:
            if (rightWhole) return code == eocAdd || code == eocSubtract ? ftDate : ftNone;
            return code == eocSubtract && rightType == ftDate ? ftInteger : ftNone;
        case ftTime:
            if (rightWhole) return code == eocAdd || code == eocSubtract ? ftTime : ftNone;
            return code == eocSubtract && rightType == ftTime ? ftInteger : ftNone;
        case ftTimeStamp:
            if (rightWhole) return code == eocAdd || code == eocSubtract ? ftTimeStamp : ftNone;
            if (code != eocSubtract) return ftNone;
            if (rightType == ftDate || rightType == ftTime) return ftInteger;
            return rightType == ftTimeStamp ? ftFloat : ftNone;
        default:
            break;
    }
    if (!IsIn(leftType, kNumeric)) return ftNone;
    if (IsIn(leftType, kWholeNumbers) && code == eocAdd &&
        (IsIn(rightType, kDateFamily) || rightType == ftTime))
        return rightType;  // n + date, n + time, n + timestamp
    if (!IsIn(rightType, kNumeric)) return ftNone;
    // The order of these tests sets the precedence. Float wins over BCD, and BCD is tested before
    // division, so 1.5 / 3 stays a BCD while 7 / 2 becomes a float. What remains is whole:
    // smallint + smallint gives an integer, never a smallint.
    if (leftType == ftFloat || rightType == ftFloat) return ftFloat;
    if (leftType == ftBCD || rightType == ftBCD) return ftBCD;
    if (code == eocDivide) return ftFloat;
    return leftType == ftLargeInt || rightType == ftLargeInt ? ftLargeInt : ftInteger;
}

uint8_t GetBinaryResultSubType(ExpOperatorCode code, uint8_t leftType, uint8_t leftSubType,
                               uint8_t rightType, uint8_t rightSubType) noexcept {
    if (code == eocAdd && leftType == ftString)
        return rightType == ftBlob ? uint8_t(fstMemo) : uint8_t(fstNone);
    if (code == eocAdd && leftType == ftBlob) return fstMemo;
    if (!IsArithmetic(code) || !IsIn(GetBinaryResultType(code, leftType, rightType), kNumeric))
        return fstNone;
    // Needed for date - date and its relatives: their result is an integer and passes the test
    // above, but the operands have no money subtype to hand on.
    if (!IsIn(rightType, kNumeric)) return fstNone;
    const bool leftMoney = leftSubType == fstMoney;
    // For + and * money on the right counts only if the left has no subtype of its own. For - and
    // / the left alone decides: money / 2 is money, 1 - money is not.
    if (code == eocAdd || code == eocMultiply)
        return leftMoney || (leftSubType == fstNone && rightSubType == fstMoney) ? fstMoney
                                                                                 : fstNone;
    return leftMoney ? fstMoney : fstNone;
}

TValueShape GetBinaryResultShape(ExpOperatorCode code, const TValueShape& left,
                                 const TValueShape& right,
                                 const TValueShape& resultSoFar) noexcept {
    // Starts from the node's present shape because a result without a type returns early below and
    // keeps that size and scale.
    TValueShape result = resultSoFar;
    result.Type = GetBinaryResultType(code, left.Type, right.Type);
    result.SubType =
        GetBinaryResultSubType(code, left.Type, left.SubType, right.Type, right.SubType);
    if (result.Type == ftNone) return result;
    if (code == eocAdd && (result.Type == ftString || result.Type == ftBlob)) {
        // Both sizes count a terminator; the sum keeps one. A size without its terminator
        // still leaves room for one.
        const int64_t size = int64_t(std::max(left.Size, 1)) + std::max(right.Size, 1) - 1;
        // The sum is formed in 64 bits because two large sizes can exceed int32_t. Capping it at
        // the maximum also serves as the signal that SetBinaryResultType turns into an error.
        result.Size = int32_t(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
        result.Scale = 0;
        return result;
    }
    result.Size = ValueLayoutSize(result.Type);
    // The larger scale keeps the places of both operands: scales 2 and 1 give 2. Other types have
    // scale 0.
    result.Scale = result.Type == ftBCD ? std::max(left.Scale, right.Scale) : 0;
    return result;
}

namespace {

TValueShape ShapeOf(const TExpToken& node) noexcept {
    return {node.DataType, node.SubType, node.DataSize, node.Scale};
}

}  // namespace

void SetBinaryResultType(TExpToken& node, const TExpToken& left, const TExpToken& right) {
    const TValueShape shape =
        GetBinaryResultShape(node.Code, ShapeOf(left), ShapeOf(right), ShapeOf(node));
    // Checked before the node is touched, so a refused concatenation leaves its old shape in
    // place.
    if (shape.Size == std::numeric_limits<int32_t>::max())
        RaiseEngineError(OSTRIM_BLOBLIMIT, {.Message = "concatenated text too long"});
    node.SetDataSize(shape.Size);
    node.DataType = shape.Type;
    node.SubType = shape.SubType;
    node.Scale = shape.Scale;
}

void SetUnaryResultType(TExpToken& node, const TExpToken& operand) {
    // Size and scale can be copied because minus and plus keep the operand's type, and the other
    // unary operators map Boolean to Boolean. A negated BCD of scale 2 keeps scale 2.
    node.SetDataSize(operand.DataSize);
    node.DataType = GetUnaryResultType(node.Code, operand.DataType);
    node.SubType = GetUnaryResultSubType(node.Code, operand.DataType, operand.SubType);
    node.Scale = operand.Scale;
}

}  // namespace ostrim
