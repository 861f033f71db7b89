// The type rules of the unary and binary operators: which operand types each accepts and
// the type, subtype, size and scale of its result. They look at types only, so type
// checking, evaluation and the SQL engine's test of a value against its column share them.
#pragma once

#include <cstdint>

#include "exp_token.h"

namespace ostrim {

// Whether a node of the kind may carry the code: the operators, functions and predicates
// each have their own codes, and columns, constants and sub-selects carry none. Anything
// else comes from a damaged stream or a tree built wrongly, and nothing evaluates it.
bool IsKnownOperatorCode(uint8_t kind, uint8_t code) noexcept;

// NOT and the two null tests take booleans; unary minus the signed numbers, dates, times and
// timestamps (a word has no negative); unary plus those and words. A NULL literal operand
// passes both signs.
bool IsUnaryOperatorTypeCompatible(ExpOperatorCode code, uint8_t operandType) noexcept;
bool IsOperatorTypeCompatible(ExpOperatorCode code, uint8_t leftType, uint8_t leftSubType,
                              uint8_t rightType, uint8_t rightSubType) noexcept;

// 0 when there is none.
uint8_t GetUnaryResultType(ExpOperatorCode code, uint8_t operandType) noexcept;
uint8_t GetUnaryResultSubType(ExpOperatorCode code, uint8_t operandType,
                              uint8_t operandSubType) noexcept;
uint8_t GetBinaryResultType(ExpOperatorCode code, uint8_t leftType, uint8_t rightType) noexcept;
uint8_t GetBinaryResultSubType(ExpOperatorCode code, uint8_t leftType, uint8_t leftSubType,
                               uint8_t rightType, uint8_t rightSubType) noexcept;

// The type, subtype, size and scale of a value.
struct TValueShape {
    uint8_t Type = 0;
    uint8_t SubType = 0;
    int32_t Size = 0;
    uint8_t Scale = 0;
};

// The result of a binary operator over two operand shapes. Concatenating texts adds their
// sizes less one terminator; every other result takes the width of its type, a BCD result
// the larger operand scale. A result without a type keeps resultSoFar's size and scale.
TValueShape GetBinaryResultShape(ExpOperatorCode code, const TValueShape& left,
                                 const TValueShape& right, const TValueShape& resultSoFar) noexcept;

// Gives node the result shape of its operator over left and right and sizes its value
// buffer for it. Type checking calls it, and evaluation again before each binary operation.
void SetBinaryResultType(TExpToken& node, const TExpToken& left, const TExpToken& right);
// A unary result has its operand's size and scale.
void SetUnaryResultType(TExpToken& node, const TExpToken& operand);

}  // namespace ostrim
