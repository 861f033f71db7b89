// The type rules the components share: the dataset field types against the engine's types
// and subtypes both ways, the engine type and size of a query parameter, the sizes a field
// definition may carry, and a field definition made from an engine field descriptor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "field_defs.h"
#include "field_descriptor.h"
#include "field_type.h"

namespace ostrim {

struct TEngineTypePair {
    uint8_t Type;
    uint8_t SubType;
};

// One entry per TFieldType, in its order.
inline constexpr std::array<TEngineTypePair, kFieldTypeCount> FieldTypeToEngineType = {{
    {0, 0},   // ftUnknown
    {1, 0},   // ftString
    {5, 0},   // ftSmallint
    {6, 0},   // ftInteger
    {12, 0},  // ftWord
    {4, 0},   // ftBoolean
    {7, 0},   // ftFloat
    {7, 21},  // ftCurrency
    {8, 0},   // ftBCD
    {2, 0},   // ftDate
    {10, 0},  // ftTime
    {11, 0},  // ftDateTime
    {9, 0},   // ftBytes
    {15, 0},  // ftVarBytes
    {6, 29},  // ftAutoInc
    {3, 0},   // ftBlob
    {3, 22},  // ftMemo
    {3, 26},  // ftGraphic
    {3, 24},  // ftFmtMemo
    {3, 0},   // ftParadoxOle
    {3, 0},   // ftDBaseOle
    {3, 28},  // ftTypedBinary
    {17, 0},  // ftCursor
    {1, 31},  // ftFixedChar
    {1, 32},  // ftWideString
    {18, 0},  // ftLargeint
    {20, 0},  // ftADT
    {21, 0},  // ftArray
    {22, 0},  // ftReference
    {23, 0},  // ftDataSet
    {3, 0},   // ftOraBlob
    {3, 0},   // ftOraClob
    {0, 0},   // ftVariant
    {0, 0},   // ftInterface
    {0, 0},   // ftIDispatch
    {1, 0},   // ftGuid
    {0, 0},   // ftTimeStamp
    {0, 0},   // ftFMTBcd
}};

// Engine type codes 0..23; every code above 23 is ftUnknown too.
inline constexpr std::array<TFieldType, 24> EngineTypeToFieldTypeTable = {{
    TFieldType::ftUnknown, TFieldType::ftString,   TFieldType::ftDate,      TFieldType::ftBlob,
    TFieldType::ftBoolean, TFieldType::ftSmallint, TFieldType::ftInteger,   TFieldType::ftFloat,
    TFieldType::ftBCD,     TFieldType::ftBytes,    TFieldType::ftTime,      TFieldType::ftDateTime,
    TFieldType::ftWord,    TFieldType::ftInteger,  TFieldType::ftUnknown,   TFieldType::ftVarBytes,
    TFieldType::ftUnknown, TFieldType::ftUnknown,  TFieldType::ftLargeint,  TFieldType::ftLargeint,
    TFieldType::ftADT,     TFieldType::ftArray,    TFieldType::ftReference, TFieldType::ftDataSet,
}};

constexpr TFieldType EngineTypeToFieldType(uint8_t engineType) noexcept {
    return engineType < EngineTypeToFieldTypeTable.size() ? EngineTypeToFieldTypeTable[engineType]
                                                          : TFieldType::ftUnknown;
}
constexpr TEngineTypePair EngineTypeOf(TFieldType type) noexcept {
    return FieldTypeToEngineType[size_t(type)];
}

// The longest string a parameter sends as a string; longer ones go as BLOBs.
inline constexpr size_t kMaxParamStringLength = 250;

// A parameter of the type whose value, as text, is that long.
uint8_t GetParamFieldType(TFieldType type, size_t textLength) noexcept;
// The class library's data size of a value of the type: a string's length plus its zero,
// a byte array's length, the fixed width of the others; 0 for the BLOB kinds.
uint16_t ParamValueSize(TFieldType type, size_t textLength) noexcept;
// Its data size: a BLOB reference (8) for the BLOB cases, else the value's own size (a
// string's length plus its terminating zero).
uint16_t GetParamFieldSize(TFieldType type, size_t textLength) noexcept;

// "Invalid field size" unless the size is allowed for the type.
void ValidateFieldSize(TFieldType type, uint16_t size);

// The definition the descriptor makes, added to defs (a taken name gets "_1", "_2", ...);
// false, with nothing added, for a type no field holds.
bool MakeFieldDef(TFieldDefs& defs, const FieldDescriptor& descriptor);

}  // namespace ostrim
