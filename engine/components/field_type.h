// The dataset layer's field types, in the class library's order: the key of the type
// tables and of the field classes. Scoped, because the engine's own type codes use the
// same short names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrim {

enum class TFieldType : uint8_t {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
};
inline constexpr int kFieldTypeCount = int(TFieldType::ftFMTBcd) + 1;

// The type's name in messages.
inline constexpr const char* kFieldTypeNames[kFieldTypeCount] = {
    "Unknown",     "String",    "Smallint",  "Integer",    "Word",     "Boolean",    "Float",
    "Currency",    "BCD",       "Date",      "Time",       "DateTime", "Bytes",      "VarBytes",
    "AutoInc",     "Blob",      "Memo",      "Graphic",    "FmtMemo",  "ParadoxOle", "DBaseOle",
    "TypedBinary", "Cursor",    "FixedChar", "WideString", "Largeint", "ADT",        "Array",
    "Reference",   "DataSet",   "OraBlob",   "OraClob",    "Variant",  "Interface",  "IDispatch",
    "Guid",        "TimeStamp", "FMTBcd",
};
constexpr const char* FieldTypeName(TFieldType t) noexcept {
    return size_t(t) < size_t(kFieldTypeCount) ? kFieldTypeNames[size_t(t)] : "Unknown";
}

}  // namespace ostrim
