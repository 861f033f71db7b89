// Evaluation of the unary and binary operators over two evaluated operand values, NULLs
// included. The logic is two-valued: every comparison is TRUE or FALSE, and a NULL that an
// operator meets counts as FALSE, as the empty text or as no value, by the operator.
//
// The work is done on values in their stored layouts (TOperandValue, TResultValue), so it
// needs neither nodes nor allocation; the TExpToken forms below are thin adapters.
#pragma once

#include <cstdint>
#include <span>

#include "engine_locale.h"
#include "exp_token.h"

namespace ostrim {

// An operand: its value bytes as far as they may be read, and its shape. A NULL operand has
// zero bytes for its value; the NULL literal is type 0.
struct TOperandValue {
    std::span<const uint8_t> Bytes;
    int32_t Size = 0;
    uint8_t Type = 0;
    uint8_t SubType = 0;
    uint8_t Scale = 0;
    bool IsNull = false;
};

// The result, already shaped by the operator's type rules: the value is written into
// Bytes (never past them) and IsNull set.
struct TResultValue {
    std::span<uint8_t> Bytes;
    int32_t Size = 0;
    uint8_t Type = 0;
    uint8_t Scale = 0;
    bool IsNull = false;
};

// Integer results wrap; a zero divisor gives NULL. A float result beyond the stored float,
// or a BCD amount beyond the currency range, raises OSTRIM_FLDLIMIT: the evaluation stops
// there, the result holding FALSE or zero. A code that is not the operator's raises
// OSTRIM_SQLPARSE (an internal error) with the result FALSE or zero.
void EvaluateUnaryValue(ExpOperatorCode code, const TOperandValue& operand, TResultValue& result);
void EvaluateBinaryValues(ExpOperatorCode code, const TOperandValue& left,
                          const TOperandValue& right, EngineLocale locale, TResultValue& result);
// = and <> of the first prefixLength characters (low 16 bits; 0 compares whole texts) of
// two texts, case-insensitive on request. A left operand that is not text, or another
// code, is evaluated as the plain binary operator.
void EvaluatePrefixValues(ExpOperatorCode code, int32_t prefixLength, bool caseInsensitive,
                          const TOperandValue& left, const TOperandValue& right,
                          EngineLocale locale, TResultValue& result);

TOperandValue OperandValueOf(const TExpToken& node) noexcept;

// The result node's type, size and scale are set beforehand (SetBinaryResultType).
void EvaluateUnaryOperator(ExpOperatorCode code, const TExpToken& operand, TExpToken& result);
void EvaluateBinaryOperator(ExpOperatorCode code, const TExpToken& left, const TExpToken& right,
                            EngineLocale locale, TExpToken& result);
void EvaluatePrefixComparison(ExpOperatorCode code, int32_t prefixLength, bool caseInsensitive,
                              const TExpToken& left, const TExpToken& right, EngineLocale locale,
                              TExpToken& result);

}  // namespace ostrim
